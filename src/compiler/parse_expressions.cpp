// The actions of the expressions that need more than one node constructor.
#include "compiler/parser_actions.h"
#include "compiler/syntax_tree.h"

node_s *make_cast_from_type_node(node_s *type, node_s *value) {
    node_s *cast = make_cast_node(type->u.sval.u.type, value);
    release_node(type);
    return cast;
}
