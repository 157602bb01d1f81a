#include "library/sprintf_optimizer.h"

#include "compiler/node_kinds.h"
#include "compiler/syntax_tree.h"
#include "program/builtin_constants.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// The function that a directive character stands for, or null. '%c' has
// none: int2char of a negative int gives a wide character, where '%c'
// gives the byte of its low 8 bits.
const char *replacement_for(char directive) {
    switch (directive) {
        case 't': return "basetype";
        case 'x': return "int2hex";
        default: return nullptr;
    }
}

} // namespace

node *optimize_sprintf_call(node *call) {
    node_s *n = reinterpret_cast<node_s *>(call);
    node_s *arguments = CDR(n);
    if (!arguments || arguments->kind != F_ARG_LIST) return nullptr;
    node_s *format = CAR(arguments), *value = CDR(arguments);
    if (!format || !value || value->kind == F_ARG_LIST || value->kind == F_PUSH_ARRAY) return nullptr;
    if (format->kind != F_CONSTANT || format->u.sval.type != T_STRING) return nullptr;
    const vesk_string *s = format->u.sval.u.string;
    if (s->size_shift || s->len != 2 || s->str[0] != '%') return nullptr;
    char directive = s->str[1];
    if (directive == '%') {
        vesk_string *percent = make_shared_binary_string("%", 1);
        node_s *text = make_string_node(percent);
        free_string(percent);
        return reinterpret_cast<node *>(make_node(F_COMMA_EXPR, share_node(value), text));
    }
    const char *name = replacement_for(directive);
    if (!name || !simple_mapping_string_lookup(get_builtin_constants(), name)) return nullptr;
    return reinterpret_cast<node *>(make_efun_call_node(name, share_node(value)));
}
