// The code of the kinds that compute values: constants, variables of every
// kind, indexing, casts, increments, assignments (single, in place and
// multiple), calls, automap calls and the special kinds.
#include <cstring>

#include "base/fatal.h"
#include "codegen/code_generator_internal.h"
#include "compiler/compiler_messages.h"
#include "compiler/function_bodies.h"
#include "codegen/instruction_buffer.h"
#include "compiler/local_scopes.h"
#include "compiler/parser_scopes.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "program/callable.h"
#include "program/lfuns.h"
#include "program/program_interning.h"
#include "program/program_lookup.h"
#include "program/program_relations.h"
#include "runtime/index_instructions.h"
#include "runtime/opcodes.h"
#include "runtime/options.h"
#include "types/literal_types.h"
#include "types/type_queries.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/multiset.h"
#include "values/svalue_compare.h"
#include "strings/stralloc.h"

namespace {

constexpr uint16_t PROGRAM_PARENT_FLAGS = PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
// Container kinds whose constants need a private copy under GEN_NO_COPY_TOP.
constexpr type_field MUTABLE_CONTAINER_BITS = 0x3f00;

// Adds the node's constant to the program's constant table and returns its number. The second
// argument is 1 for a constant that depends on nothing external and 0 for one flagged
// OPT_EXTERNAL_DEPEND.
int32_t constant_index(const node_s *n) {
    return intern_program_constant(&n->u.sval, !(n->tree_info & OPT_EXTERNAL_DEPEND));
}

bool is_native_function(const svalue &v) { return v.type == T_FUNCTION && v.subtype == SUBTYPE_CALLABLE; }

// The compilation building the program of the id, and how many steps out.
compiler_state *compilation_of_program(int32_t id, int *depth) {
    // Depth 0 is the program being compiled now, 1 the one around it, and so on. The output is
    // written on success alone, so callers must test the returned pointer before they use the
    // depth.
    int d = 0;
    for (compiler_state *c = Vesk_compiler; c; c = c->previous, d++)
        if (c->new_program && c->new_program->id == id) {
            *depth = d;
            return c;
        }
    return nullptr;
}

// Flags the programs from the innermost one out to the given depth inclusive. Callers pass the
// target's depth minus one: for a target two steps out, programs 0 and 1 are flagged and the
// target itself is not. An argument of -1 flags nothing.
void mark_parents_used(int depth) {
    compiler_state *c = Vesk_compiler;
    for (int i = 0; i <= depth && c; i++, c = c->previous) c->new_program->flags |= PROGRAM_PARENT_FLAGS;
}

program *compiled() { return Vesk_compiler->new_program; }

// Tests that the low four flag bits are all clear. Both global emitters require this, and an
// inherit offset of 0, before they address the variable by its storage offset.
bool plain_variable(const identifier *id) { return (id->identifier_flags & 0x0f) == 0; }

// A read of identifier i of this program.
void emit_global_read(int32_t i) {
    program *p = compiled();
    identifier_reference *ref = PTR_FROM_INT(p, i);
    identifier *id = ID_FROM_INT(p, i);
    if (plain_variable(id) && ref->inherit_offset == 0) {
        // A private or final identifier can't be overridden by an inheriting program, so its
        // storage offset can go straight into the instruction. A type other than mixed must travel
        // along as a second operand.
        if (ref->id_flags & (ID_PRIVATE | ID_FINAL)) {
            if (id->run_time_type == VESK_T_MIXED)
                emit_code_with_arg(F_PRIVATE_GLOBAL, id->func.offset);
            else
                emit_code_with_2_args(F_PRIVATE_TYPED_GLOBAL, id->func.offset, id->run_time_type);
            return;
        }
        // An overridable variable of mixed type gets both numbers: the offset for direct access
        // and the identifier number for when the running object's program isn't this one.
        // Overridable variables of other types use the general instruction below.
        if (id->run_time_type == VESK_T_MIXED) {
            emit_code_with_2_args(F_PRIVATE_IF_DIRECT_GLOBAL, id->func.offset, i);
            return;
        }
    }
    emit_code_with_arg(F_GLOBAL, i);
}

// An assignment to identifier i of this program, keeping the value or not.
void emit_global_assignment(int32_t i, bool keep) {
    program *p = compiled();
    identifier_reference *ref = PTR_FROM_INT(p, i);
    identifier *id = ID_FROM_INT(p, i);
    if (plain_variable(id) && ref->inherit_offset == 0) {
        if (ref->id_flags & (ID_PRIVATE | ID_FINAL)) {
            if (id->run_time_type == VESK_T_MIXED)
                emit_code_with_arg(keep ? F_ASSIGN_PRIVATE_GLOBAL : F_ASSIGN_PRIVATE_GLOBAL_AND_POP,
                                   id->func.offset);
            else
                emit_code_with_2_args(keep ? F_ASSIGN_PRIVATE_TYPED_GLOBAL : F_ASSIGN_PRIVATE_TYPED_GLOBAL_AND_POP,
                                      id->func.offset, id->run_time_type);
            return;
        }
        if (id->run_time_type == VESK_T_MIXED) {
            // This instruction has no form that drops the value, so a discarded assignment needs a
            // separate pop, unlike the private and general forms.
            emit_code_with_2_args(F_ASSIGN_PRIVATE_IF_DIRECT_GLOBAL, id->func.offset, i);
            if (!keep) emit_code(F_POP_VALUE);
            return;
        }
    }
    emit_code_with_arg(keep ? F_ASSIGN_GLOBAL : F_ASSIGN_GLOBAL_AND_POP, i);
}

// Emits the push of one constant. Integers and strings have their own instructions, and the rest
// come from the constant table. Containers may also need a copy, because the table's instance is
// shared by each run of the code.
int emit_constant(node_s *n, int flags) {
    const svalue &v = n->u.sval;
    switch (v.type) {
    case T_INT:
        // Integer 0 with subtype 1 is the undefined value. F_NUMBER carries just the integer, so
        // the subtype would be lost if this case went through it.
        if (v.subtype == 1 && v.u.integer == 0)
            emit_code(F_UNDEFINED);
        else
            emit_code_with_arg(F_NUMBER, v.u.integer);
        return 1;
    case T_STRING:
        emit_code_with_arg(F_STRING, intern_program_string(v.u.string));
        return 1;
    case T_TYPE:
        emit_code_with_arg(F_CONSTANT, intern_program_constant(&v, 0));
        return 1;
    case T_ARRAY: case T_MAPPING: case T_MULTISET: {
        emit_code_with_arg(F_CONSTANT, constant_index(n));
        // Without the copy, code that changes the container would change the program's constant
        // too. GEN_NO_COPY is the caller's word that no copy is needed here, and externally
        // dependent constants are pushed as they are.
        bool copy = !(flags & GEN_NO_COPY) && !(n->tree_info & OPT_EXTERNAL_DEPEND);
        // Under GEN_NO_COPY_TOP the outer container may be shared, so a copy is made just when the
        // elements include containers. The type field is refreshed before it is tested. For a
        // mapping, both indices and values count: one with integer indices and array values is
        // copied.
        if (copy && (flags & GEN_NO_COPY_TOP)) {
            type_field kinds;
            if (v.type == T_ARRAY) {
                array_fix_type_field(v.u.array);
                kinds = v.u.array->type_field;
            } else if (v.type == T_MAPPING) {
                mapping_fix_type_field(v.u.mapping);
                kinds = type_field(v.u.mapping->data->ind_types | v.u.mapping->data->val_types);
            } else {
                multiset_fix_type_field(v.u.multiset);
                kinds = v.u.multiset->msd->ind_types;
            }
            copy = kinds & MUTABLE_CONTAINER_BITS;
        }
        if (copy) emit_code(F_COPY_VALUE);
        return 1;
    }
    }
    emit_code_with_arg(F_CONSTANT, constant_index(n));
    return 1;
}

// The local scope levels out, or null.
local_scope *scope_out(int levels) {
    local_scope *s = current_local_scope();
    for (int i = 0; s && i < levels; i++) s = s->previous;
    return s;
}

// Checks the number against the locals of the scope that many levels out, and reports a compile
// error if the scope doesn't exist or the number is too high. Callers then have to emit something
// harmless or take another path.
bool local_allowed(const node_s *n) {
    local_scope *s = scope_out(n->u.integer.b);
    if (s && n->u.integer.a < s->max_number_of_locals) return true;
    yyerror("Illegal to use local variable here.");
    return false;
}

// A local that the node asks to be cleared before its use.
void emit_local_clear(const node_s *n) {
    // The store goes to the current frame and ignores the node's level count, so callers check
    // that the level is 0 first.
    if (!(n->node_info & OPT_ASSIGNMENT)) return;
    emit_code(F_CONST0);
    emit_code_with_arg(F_ASSIGN_LOCAL_AND_POP, n->u.integer.a);
}

// Emits a local's value, or its lvalue, which takes two stack slots. After an error it still
// pushes zeros to match the returned count, so that generation can go on with a consistent stack.
int emit_local(node_s *n, int flags) {
    if (!local_allowed(n)) {
        emit_code_with_arg(F_NUMBER, 0);
        if (!(flags & GEN_LVALUE)) return 1;
        emit_code_with_arg(F_NUMBER, 0);
        return 2;
    }
    int32_t number = n->u.integer.a, levels = n->u.integer.b;
    bool lvalue = flags & (GEN_LVALUE | GEN_INDIRECT);
    // A local of an enclosing function is reached by its number and the count of levels outwards.
    // This path does no clearing.
    if (levels > 0) {
        emit_code_with_2_args(lvalue ? F_LEXICAL_LOCAL_LVALUE : F_LEXICAL_LOCAL, number, levels);
        return lvalue ? 2 : 1;
    }
    // The node asks for the variable to be reset first. For an lvalue the 0 is stored and popped,
    // and the lvalue follows. For a read the stored 0 stays on the stack as the result, so no
    // separate read is emitted.
    if (n->node_info & OPT_ASSIGNMENT) {
        emit_code(F_CONST0);
        if (lvalue) {
            emit_code_with_arg(F_ASSIGN_LOCAL_AND_POP, number);
        } else {
            emit_code_with_arg(F_ASSIGN_LOCAL, number);
            return 1;
        }
    }
    emit_code_with_arg(lvalue ? F_LOCAL_LVALUE : F_LOCAL, number);
    return lvalue ? 2 : 1;
}

// A nested function called through the frame of an enclosing function: the
// identifier in the first operand word, that function's local_scope in the
// second.
int emit_trampoline(node_s *n) {
    const local_scope *target = reinterpret_cast<const local_scope *>(n->u.node.cdr);
    // Counts the scopes between the current function and the target: 0 when the target is the
    // current scope, 1 when it is the one directly around it.
    int32_t frames = 0;
    for (local_scope *s = current_local_scope(); s && s != target; s = s->previous) frames++;
    emit_code_with_2_args(F_TRAMPOLINE, n->u.integer.a, frames);
    return 1;
}

int emit_external(node_s *n, int flags) {
    int32_t program_id = n->u.integer.a, i = n->u.integer.b;
    int depth = 0;
    compiler_state *c = compilation_of_program(program_id, &depth);
    bool lvalue = flags & (GEN_LVALUE | GEN_INDIRECT);
    if (!c) {
        my_yyerror("Program parent %d lost during compiling.", int(program_id));
        emit_code_with_arg(F_NUMBER, 0);
        return 1;
    }
    // Access to an outer program at run time needs the chain of parents, so the programs in
    // between are flagged. At depth 0 the argument is -1 and nothing is flagged.
    if (lvalue || (n->node_info & (OPT_NOT_CONST | OPT_EXTERNAL_DEPEND))) mark_parents_used(depth - 1);
    if (lvalue) {
        // Identifier -1 stands for the object itself, which can't be assigned. Two zeros take the
        // place of the lvalue pair.
        if (i == -1) {
            yyerror("this is not an lvalue.");
            emit_code_with_arg(F_NUMBER, 0);
            emit_code_with_arg(F_NUMBER, 0);
            return 2;
        }
        if (depth > 0)
            emit_code_with_2_args(F_EXTERNAL_LVALUE, i, depth);
        else
            emit_code_with_arg(F_GLOBAL_LVALUE, i);
        return 2;
    }
    program *p = c->new_program;
    if (n->kind == F_GET_SET) {
        identifier *id = ID_FROM_INT(p, i);
        if (id->func.gs_info.getter == -1) {
            // The read still yields a value, so that the stack stays balanced.
            yywarning("Variable %S lacks a getter.", id->name);
            emit_code(F_UNDEFINED);
        } else if (depth == 0) {
            // The getter's number is relative to the program that declares the variable. Adding
            // the inherit's identifier level converts it to this program's numbering: getter 3 in
            // an inherit at level 10 is called as identifier 13.
            emit_local_call(id->func.gs_info.getter + INHERIT_FROM_INT(p, i)->identifier_level, nullptr);
        } else {
            emit_code_with_2_args(F_EXTERNAL, i, depth);
        }
        return 1;
    }
    // The flags are set here as well because the earlier test skips plain reads of constant nodes,
    // while F_EXTERNAL walks out to the parent whatever the node's flags are.
    if (depth > 0) {
        mark_parents_used(depth - 1);
        emit_code_with_2_args(F_EXTERNAL, i, depth);
        return 1;
    }
    if (i == -1) {
        emit_code_with_arg(F_THIS_OBJECT, 0);
        return 1;
    }
    identifier *id = ID_FROM_INT(p, i);
    identifier_reference *ref = PTR_FROM_INT(p, i);
    if ((id->identifier_flags & 0x2) && (id->identifier_flags & IDENTIFIER_HAS_BODY)) {
        emit_code_with_arg(F_LFUN, i);
        return 1;
    }
    // A private or local constant declared in this program has a settled value, so it can be
    // pushed from the constant table without a lookup by identifier. A negative offset means there
    // is no table entry, and the general read below handles it.
    if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_CONSTANT && ref->inherit_offset == 0 &&
        (ref->id_flags & (ID_PRIVATE | ID_LOCAL)) && id->func.offset >= 0) {
        const svalue &k = p->constants[id->func.offset].sval;
        // A nested program that uses its parent is pushed by identifier, not as a bare table
        // constant, so that the push goes through the current object.
        if (k.type == T_PROGRAM && (k.u.program->flags & PROGRAM_USES_PARENT))
            emit_code_with_arg(F_LFUN, i);
        else
            emit_code_with_arg(F_CONSTANT, id->func.offset);
        return 1;
    }
    emit_global_read(i);
    return 1;
}

// Pushes the object of this program or of an enclosing one. The second operand word selects an
// inherit when it is 0 or more. With depth 0 and no inherit, the shorter F_THIS_OBJECT does the
// work.
int emit_this(node_s *n) {
    int depth = 0;
    if (!compilation_of_program(n->u.integer.a, &depth)) {
        my_yyerror("Program parent %d lost during compiling.", int(n->u.integer.a));
        emit_code_with_arg(F_NUMBER, 0);
        return 1;
    }
    if (depth > 0 || n->u.integer.b >= 0)
        emit_code_with_2_args(F_THIS, depth, n->u.integer.b);
    else
        emit_code_with_arg(F_THIS_OBJECT, 0);
    return 1;
}

// The copy of a constant container at the base of an indexing chain.
void copy_constant_base(node_s *n, int flags) {
    // Runs after the indexing instruction. The base was pushed uncopied, so the element just read
    // may still belong to the constant. Copying now duplicates that element alone: for ({ ({ 1 }),
    // 2 })[0] the copy is of ({ 1 }), not the whole array.
    if (flags & GEN_NO_COPY) return;
    while (n && (n->kind == F_ARROW || n->kind == F_INDEX)) n = CAR(n);
    // Inner steps of a chain are emitted with GEN_NO_COPY, so for a[0][1] the outermost step alone
    // emits the copy.
    if (n && n->kind == F_CONSTANT && !(n->node_info & OPT_EXTERNAL_DEPEND)) emit_code(F_COPY_VALUE);
}

// The typed member argument of the name on values of the node: when the
// node's type names a fixed program that is a constant of the program being
// compiled, whose objects read (and, when assigning, store) the name's
// variable without indexing methods.
bool typed_member(const node_s *n, vesk_string *name, bool assigning, int32_t *member) {
    program *p = n && n->type ? program_from_type(n->type) : nullptr;
    // The reference number is built into the instruction, so a program that isn't fixed yet is
    // refused. An object with its own arrow method must have that method called, which a direct
    // slot read would bypass.
    if (!p || !(p->flags & PROGRAM_FIXED) || lookup_lfun(p, LFUN_ARROW) >= 0) return false;
    if (assigning && lookup_lfun(p, LFUN_ASSIGN_ARROW) >= 0) return false;
    int ref = lookup_identifier_cached(name, p);
    if (ref < 0 || (ID_FROM_INT(p, ref)->identifier_flags & IDENTIFIER_KIND_MASK) != IDENTIFIER_VARIABLE)
        return false;
    // This looks for an existing table entry and adds none. A program that isn't already a
    // constant here gets the ordinary arrow code.
    svalue program_value = {T_PROGRAM, 0, {.program = p}};
    int constant = find_program_constant(&program_value, 0);
    if (constant < 0) return false;
    *member = typed_member_arg(constant, ref);
    return true;
}

// The typed member argument of an assignment's target that is a member by
// arrow of a typed value.
bool typed_target(const node_s *target, int32_t *member) {
    const node_s *index = CDR(target);
    return target->kind == F_ARROW && index && index->kind == F_CONSTANT && index->u.sval.type == T_STRING &&
           typed_member(CAR(target), index->u.sval.u.string, true, member);
}

// Emits a member access by name. The parser must supply a constant string as the index; anything
// else is an internal error and ends the compilation.
int emit_arrow(node_s *n, int flags) {
    node_s *index = CDR(n);
    if (!index || index->kind != F_CONSTANT || index->u.sval.type != T_STRING)
        Vesk_fatal("Bugg in F_ARROW, index not string.\n");
    vesk_string *name = index->u.sval.u.string;
    // An lvalue is the object and the member name, left as two values for the instruction that
    // later reads or stores through them.
    if (flags & (GEN_LVALUE | GEN_INDIRECT)) {
        emit_node_code(CAR(n), 0);
        emit_code_with_arg(F_ARROW_STRING, intern_program_string(name));
        return 2;
    }
    int values = emit_node_code(CAR(n), GEN_NO_COPY);
    // Names of special methods are tried first and looked up by method number. The typed form
    // follows, and the access by string is the fallback that works for any object.
    int lfun = lfun_of_name(name);
    int32_t member;
    if (lfun >= 0)
        emit_code_with_arg(F_LOOKUP_LFUN, lfun);
    else if (typed_member(CAR(n), name, false, &member))
        emit_code_with_arg(F_TYPED_ARROW, member);
    else
        emit_code_with_arg(F_ARROW, intern_program_string(name));
    copy_constant_base(n, flags);
    return values;
}

// Emits an index access, or the container and index as an lvalue pair. The subtype of a string
// index is cleared in either case. The read path skips this for constant indices.
int emit_index(node_s *n, int flags) {
    node_s *index = CDR(n);
    bool stringish = index && index->kind != F_CONSTANT && node_may_be(index, string_type_string);
    if (flags & (GEN_LVALUE | GEN_INDIRECT)) {
        // Strings are immutable, so storing a character means replacing the string in the variable
        // that holds it. The base is therefore requested as an lvalue, and if it arrives as two
        // values, F_INDIRECT folds them into one. Base and index then still make two.
        if (node_may_be(CAR(n), string_type_string)) {
            if (emit_node_code(CAR(n), GEN_INDIRECT_BELOW) == 2) emit_code(F_INDIRECT);
        } else {
            emit_node_code(CAR(n), 0);
        }
        code_single_value(index, 0, "index");
        if (index && node_may_be(index, string_type_string)) emit_code(F_CLEAR_STRING_SUBTYPE);
        return 2;
    }
    emit_node_code(CAR(n), GEN_NO_COPY);
    code_single_value(index, GEN_NO_COPY, "index");
    if (stringish) emit_code(F_CLEAR_STRING_SUBTYPE);
    emit_code(F_INDEX);
    copy_constant_base(n, flags);
    return 1;
}

// Picks one bound's share of the F_RANGE operand. A null node and F_RANGE_OPEN both count as open.
int range_bound_flags(const node_s *bound, int from_start, int from_end, int open) {
    if (!bound) return open;
    switch (bound->kind) {
    case F_RANGE_FROM_BEG: return from_start;
    case F_RANGE_FROM_END: return from_end;
    }
    return open;
}

int emit_range(node_s *n) {
    // The range instruction reads the container without keeping it, so a constant base is copied
    // just when it holds containers itself.
    emit_node_code(CAR(n), GEN_NO_COPY_TOP);
    node_s *bounds = CDR(n);
    node_s *low = bounds ? CAR(bounds) : nullptr, *high = bounds ? CDR(bounds) : nullptr;
    emit_node_code(low, GEN_NO_COPY);
    emit_node_code(high, GEN_NO_COPY);
    // An open bound pushes no value, so the operand must tell the instruction which bounds are on
    // the stack. A low bound from the beginning with an open high one gives 0x10 | 0x4 = 0x14; two
    // bounds from the end give 0x20 | 0x2 = 0x22.
    emit_code_with_arg(F_RANGE, range_bound_flags(low, 0x10, 0x20, 0x40) | range_bound_flags(high, 0x1, 0x2, 0x4));
    return 1;
}

// Exactly one value from a node: missing ones are 0, extra ones popped.
void emit_one_value(node_s *n, int flags) {
    // GEN_DISCARD is removed because the value is needed here even if the caller's own result is
    // dropped. With three values, two are popped; with none, a 0 is pushed and counted.
    int values = emit_node_code(n, flags & ~GEN_DISCARD);
    if (values == 0) {
        emit_code(F_CONST0);
        stack_depth++;
    } else {
        emit_pop_values(values - 1);
    }
}

int emit_pop(node_s *n) {
    emit_pop_values(emit_node_code(CAR(n), GEN_NO_COPY | GEN_DISCARD));
    return 0;
}

// Chooses the cheapest cast for the node's type: a plain discard for void, one instruction for int
// and string, nothing for mixed, and the general F_CAST otherwise. A node without a type is
// treated as mixed.
int emit_cast(node_s *n, int flags) {
    vesk_type *t = n->type;
    int tag = t ? basic_type_tag(t) : VESK_T_MIXED;
    if (t == void_type_string) return emit_pop(n);
    if (tag == T_INT || tag == T_STRING) {
        int values = emit_node_code(CAR(n), flags & ~GEN_DISCARD);
        if (values == 0) {
            emit_code(F_CONST0);
            return 1;
        }
        emit_pop_values(values - 1);
        emit_code(tag == T_INT ? F_CAST_TO_INT : F_CAST_TO_STRING);
        return 1;
    }
    if (tag == VESK_T_MIXED) {
        emit_one_value(CAR(n), flags);
        return 1;
    }
    // F_CAST expects the type below the value, so the type constant must be pushed before the
    // operand is evaluated.
    svalue type_value = {T_TYPE, 0, {.type = t}};
    emit_code_with_arg(F_CONSTANT, intern_program_constant(&type_value, 0));
    emit_one_value(CAR(n), flags);
    emit_code(F_CAST);
    return 1;
}

// Emits a checked cast when run-time type checks are enabled. Otherwise it adds no instruction and
// trims the operand to at most one value, and a void operand stays void.
int emit_soft_cast(node_s *n, int flags) {
    if (runtime_options & RUNTIME_CHECK_TYPES) {
        svalue type_value = {T_TYPE, 0, {.type = n->type ? n->type : mixed_type_string}};
        emit_code_with_arg(F_CONSTANT, intern_program_constant(&type_value, 0));
        emit_one_value(CAR(n), flags);
        emit_code(F_SOFT_CAST);
        return 1;
    }
    int values = emit_node_code(CAR(n), flags);
    if (values > 1) emit_pop_values(values - 1);
    return values > 0 ? 1 : 0;
}

// The markers [*] around a node, and the marked node itself.
int count_markers(node_s **n) {
    // Moves the caller's pointer down to the marked node, so callers that still need the outer
    // node pass a copy. For a[*][*] the result is 2 and the pointer ends at a.
    int markers = 0;
    while (*n && (*n)->kind == F_AUTO_MAP_MARKER) {
        markers++;
        *n = CAR(*n);
    }
    return markers;
}

// Emits ++ and -- in both positions. There are three routes: one instruction on a typed member,
// the ordinary lvalue instructions, and an automap of + or - for a target marked with [*].
int emit_increment(node_s *n, int flags) {
    bool up = n->kind == F_INC || n->kind == F_POST_INC;
    bool post = n->kind == F_POST_INC || n->kind == F_POST_DEC;
    bool discard = flags & GEN_DISCARD;
    node_s *target = CAR(n);
    int markers = count_markers(&target);
    int32_t member;
    if (!markers && typed_target(target, &member)) {
        // The way without the slot rebuilds the lvalue pair: one value deeper.
        emit_one_value(CAR(target), 0);
        if (stack_depth + 1 > deepest_stack_depth) deepest_stack_depth = stack_depth + 1;
        int form = discard ? F_TYPED_MEMBER_STEP_AND_POP : post ? F_TYPED_MEMBER_POST_STEP : F_TYPED_MEMBER_STEP;
        emit_code_with_2_args(form, member, up ? 1 : -1);
        return discard ? 0 : 1;
    }
    if (!markers) {
        emit_node_code(target, GEN_LVALUE);
        // With the result unused, prefix and postfix forms behave alike, so both share the postfix
        // instruction that pops.
        if (discard) {
            emit_code(up ? F_POST_INC_AND_POP : F_POST_DEC_AND_POP);
            return 0;
        }
        // The node kind doubles as the opcode for these four operators.
        emit_code(n->kind);
        return 1;
    }
    emit_node_code(target, GEN_LVALUE);
    // The postfix result is the value before the change. It is read through the lvalue and moved
    // beneath the pair, so that the final F_ASSIGN_AND_POP consumes the pair and the new value and
    // leaves the old one.
    if (post) {
        emit_code(F_LTOSVAL);
        emit_code_with_2_args(F_REARRANGE, 1, 2);
    }
    // Marks take no value slot, so F_LTOSVAL below still finds the lvalue pair under them. The
    // inner mark delimits the arguments of the marker call, the outer one those of __automap__.
    cleanup_entry outer, inner;
    emit_mark_with_cleanup(&outer);
    emit_mark_with_cleanup(&inner);
    emit_code(F_LTOSVAL);
    emit_code_with_arg(F_NUMBER, markers);
    emit_builtin_call_by_name("__builtin.automap_marker");
    unlink_cleanup(&inner);
    // The marker is already on the stack when the operator is pushed, so the two are swapped to
    // put the function first. The call is then __automap__(operator, marker, 1).
    emit_builtin_constant(up ? "`+" : "`-");
    emit_code_with_2_args(F_REARRANGE, 1, 1);
    emit_code_with_arg(F_NUMBER, 1);
    emit_builtin_call_by_name("__automap__");
    unlink_cleanup(&outer);
    // A postfix form reports one value even when its result is discarded, because the old value is
    // on the stack; the count lets the caller remove it.
    if (discard || post) {
        emit_code(F_ASSIGN_AND_POP);
        return post ? 1 : 0;
    }
    emit_code(F_ASSIGN);
    return 1;
}

// Structural equality of two subtrees, for the assignments that name their
// target twice.
bool same_tree(const node_s *a, const node_s *b) {
    if (a == b) return true;
    if (!a || !b || a->kind != b->kind) return false;
    // Constants are compared by identity, so two arrays with equal contents but separate storage
    // are not the same tree.
    if (a->kind == F_CONSTANT) return is_identical(&a->u.sval, &b->u.sval);
    // For these kinds the operand words are numbers, not child pointers, and must not be followed
    // as nodes.
    if (kind_holds_no_nodes(a->kind) || a->kind == F_THIS)
        return a->u.integer.a == b->u.integer.a && a->u.integer.b == b->u.integer.b;
    return same_tree(CAR(a), CAR(b)) && same_tree(CDR(a), CDR(b));
}

// Evaluates the right side of an assignment and guarantees one value. On any other count it
// reports an error, pops what was pushed and substitutes 0, so the store that follows has its
// operand.
int emit_rhs(node_s *value) {
    int values = emit_node_code(value, 0);
    if (values != 1) {
        yyerror("RHS is void!");
        emit_pop_values(values);
        emit_code(F_CONST0);
        stack_depth++;
    }
    return 1;
}

// The first argument of a call's argument list.
node_s *first_argument(node_s *args) {
    // Goes down the left side of the list and turns right where a left branch is null. Returns
    // null for an empty list.
    node_s *n = args;
    while (n && n->kind == F_ARG_LIST) n = CAR(n) ? CAR(n) : CDR(n);
    return n;
}

// Emits every argument of the list except the first one found.
int emit_arguments_after_first(node_s *args, node_s *first) {
    // The comparison is by pointer, so just the node found by first_argument is left out. A later
    // argument that looks the same, as in x = f(x, x), is a different node and is still emitted.
    if (!args) return 0;
    if (args == first) return 0;
    if (args->kind != F_ARG_LIST) return emit_node_code(args, 0);
    return emit_arguments_after_first(CAR(args), first) + emit_arguments_after_first(CDR(args), first);
}

// The in-place form of an assignment whose value calls a native function
// with the target as its first argument.
int emit_in_place_call(node_s *call, node_s *target) {
    // The stack becomes the lvalue pair, a mark, a 0 and the remaining arguments. The final
    // instruction reads the target into the 0's slot, calls the function and stores the result, so
    // the target expression is evaluated once.
    node_s *first = first_argument(CDR(call));
    emit_node_code(target, GEN_LVALUE);
    emit_code(F_MARK);
    emit_code(F_CONST0);
    stack_depth++;
    cleanup_entry mark;
    // Registered after the mark is emitted and unlinked after the call consumes it, so a jump out
    // of an argument in between removes the mark.
    register_cleanup(&mark, CLEANUP_POP_MARK, 0);
    emit_arguments_after_first(CDR(call), first);
    emit_code_with_arg(F_LTOSVAL_CALL_BUILTIN_AND_ASSIGN, constant_index(CAR(call)));
    unlink_cleanup(&mark);
    return 1;
}

// The in-place call of an operator on a typed member and one operand, as
// the object, the operand and the update of the member. The way without
// the slot rebuilds the in-place call's stack: two values deeper.
bool emit_typed_member_update(node_s *call, node_s *target, bool keep) {
    int32_t member;
    // Applies when the target and one operand are the whole argument list. On refusal nothing has
    // been emitted yet, so the caller can fall back to the ordinary in-place call.
    if (count_node_values(CDR(call)) != 2 || !typed_target(target, &member)) return false;
    emit_one_value(CAR(target), 0);
    emit_arguments_after_first(CDR(call), first_argument(CDR(call)));
    // The depth is recorded by hand because the extra slots are used inside the instruction, where
    // the generator's normal counting can't see them.
    if (stack_depth + 2 > deepest_stack_depth) deepest_stack_depth = stack_depth + 2;
    emit_code_with_2_args(keep ? F_TYPED_MEMBER_UPDATE : F_TYPED_MEMBER_UPDATE_AND_POP, member,
                          constant_index(CAR(call)));
    return true;
}

// An assignment to a typed member: the object, the value, then the store.
// The way without the slot rebuilds the lvalue pair: one value deeper.
bool emit_typed_member_assign(node_s *value, node_s *target, bool keep) {
    int32_t member;
    if (!typed_target(target, &member)) return false;
    emit_one_value(CAR(target), 0);
    emit_rhs(value);
    if (stack_depth + 1 > deepest_stack_depth) deepest_stack_depth = stack_depth + 1;
    emit_code_with_arg(keep ? F_TYPED_MEMBER_ASSIGN : F_TYPED_MEMBER_ASSIGN_AND_POP, member);
    return true;
}

// Decides whether target = f(target, ...) can run in place: a native function, a first argument
// structurally equal to the target, and a target that may be a container.
bool in_place_call_applies(node_s *value, node_s *target) {
    if (!value || value->kind != F_APPLY || !CAR(value) || CAR(value)->kind != F_CONSTANT) return false;
    const svalue &f = CAR(value)->u.sval;
    if (!is_native_function(f)) return false;
    vesk_string *name = f.u.efun->name;
    // Calls to map and filter keep the ordinary form. The size_shift test comes first because the
    // byte comparison is valid just for strings of one byte per character.
    if (name && name->size_shift == 0 &&
        ((name->len == 3 && !memcmp(name->str, "map", 3)) || (name->len == 6 && !memcmp(name->str, "filter", 6))))
        return false;
    node_s *first = first_argument(CDR(value));
    // The in-place form reads the target after the other arguments have run. If one of them
    // assigned to the target, the function would see the new value instead of the old, so argument
    // lists flagged OPT_ASSIGNMENT are excluded.
    return first && CDR(value) && !(CDR(value)->tree_info & OPT_ASSIGNMENT) && same_tree(first, target) &&
           node_may_be_container(target);
}

// Looks through soft casts but not into other expressions, so it tells whether the value as a
// whole is an automap result.
bool holds_automap(const node_s *n) {
    if (!n) return false;
    if (n->kind == F_AUTO_MAP_MARKER || n->kind == F_AUTO_MAP) return true;
    if (n->kind == F_SOFT_CAST) return holds_automap(CAR(n));
    return false;
}

// Tries the forms from most to least specific: marked targets, in-place calls, locals, setters and
// variables of this program, typed members, and last a general lvalue store. A case that breaks
// out of the switch goes on to the last two.
int emit_assign(node_s *n, int flags) {
    node_s *value = CAR(n), *target = CDR(n);
    bool keep = !(flags & GEN_DISCARD);
    node_s *marked = target;
    // The container itself is emitted, not an lvalue, since the elements are what gets replaced.
    // An automapped value is spread element by element, as in a[*] = b[*]; any other value is
    // stored in each element, as in a[*] = 0.
    if (int markers = count_markers(&marked)) {
        emit_node_code(marked, 0);
        if (emit_node_code(value, 0) != 1) yyerror("RHS is void!");
        emit_code_with_arg(holds_automap(value) ? F_ASSIGN_INDICES : F_ASSIGN_ALL_INDICES, markers);
        if (!keep) {
            emit_code(F_POP_VALUE);
            return 0;
        }
        return 1;
    }
    // A soft cast may wrap the call, so the test looks at the call beneath it.
    node_s *call = value && value->kind == F_SOFT_CAST ? CAR(value) : value;
    if (in_place_call_applies(call, target)) {
        if (emit_typed_member_update(call, target, keep)) return keep ? 1 : 0;
        emit_in_place_call(call, target);
        if (!keep) {
            emit_code(F_POP_VALUE);
            return 0;
        }
        return 1;
    }
    switch (target->kind) {
    case F_LOCAL:
        if (target->u.integer.b == 0) {
            if (!local_allowed(target)) break;
            emit_local_clear(target);
            emit_rhs(value);
            emit_code_with_arg(keep ? F_ASSIGN_LOCAL : F_ASSIGN_LOCAL_AND_POP, target->u.integer.a);
            return keep ? 1 : 0;
        }
        break;
    case F_EXTERNAL: case F_GET_SET: {
        int depth = 0;
        compiler_state *c = compilation_of_program(target->u.integer.a, &depth);
        int32_t i = target->u.integer.b;
        if (!c) {
            yyerror("Lost parent.");
            break;
        }
        // Variables of enclosing programs and the object itself have no direct store here and go
        // through the general lvalue path, which also reports the error for the object.
        if (depth != 0 || i == -1) break;
        identifier *id = ID_FROM_INT(c->new_program, i);
        if (target->kind == F_GET_SET) {
            if (id->func.gs_info.setter == -1) {
                yywarning("Variable %S lacks a setter.", id->name);
                break;
            }
            cleanup_entry mark;
            // The setter's own result is popped, so a kept value has to be pushed first. The mark
            // then separates it from the duplicate passed as the argument: value, mark, value,
            // call, pop leaves the value.
            if (keep) {
                emit_rhs(value);
                emit_code(F_MARK);
                register_cleanup(&mark, CLEANUP_POP_MARK, 0);
                emit_code(F_DUP);
                stack_depth++;
            } else {
                emit_mark_with_cleanup(&mark);
                emit_rhs(value);
            }
            emit_code_with_arg(F_CALL_LFUN,
                               id->func.gs_info.setter + INHERIT_FROM_INT(c->new_program, i)->identifier_level);
            unlink_cleanup(&mark);
            emit_code(F_POP_VALUE);
            return keep ? 1 : 0;
        }
        if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE) {
            emit_rhs(value);
            emit_global_assignment(i, keep);
            return keep ? 1 : 0;
        }
        break;
    }
    }
    if (emit_typed_member_assign(value, target, keep)) return keep ? 1 : 0;
    emit_node_code(target, GEN_LVALUE);
    emit_rhs(value);
    emit_code(keep ? F_ASSIGN : F_ASSIGN_AND_POP);
    return keep ? 1 : 0;
}

// The elements of a discarded multi-assignment: every value is evaluated
// left to right before the assignments run right to left.
void emit_multi_assign_elements(node_s *values, node_s *targets) {
    // Each level emits its value, recurses for the rest, then stores. For a, b = b, a with locals,
    // old b and old a are pushed, then b takes old a and a takes old b, so no temporary is needed.
    if (!values && !targets) return;
    if (!values || !targets) {
        yyerror("Argument count mismatch for multi-assignment.\n");
        return;
    }
    node_s *value = values->kind == F_ARG_LIST ? CAR(values) : values;
    node_s *more_values = values->kind == F_ARG_LIST ? CDR(values) : nullptr;
    node_s *target = targets->kind == F_LVALUE_LIST ? CAR(targets) : targets;
    node_s *more_targets = targets->kind == F_LVALUE_LIST ? CDR(targets) : nullptr;
    if (target && target->kind == F_LOCAL && target->u.integer.b == 0 && local_allowed(target)) {
        emit_local_clear(target);
        emit_rhs(value);
        emit_multi_assign_elements(more_values, more_targets);
        emit_code_with_arg(F_ASSIGN_LOCAL_AND_POP, target->u.integer.a);
        // The store removes the value pushed at this level. The count is lowered by hand so that
        // the enclosing level finds the depth it had after its own value.
        stack_depth--;
        return;
    }
    if (target && (target->kind == F_EXTERNAL || target->kind == F_GET_SET)) {
        int depth = 0;
        compiler_state *c = compilation_of_program(target->u.integer.a, &depth);
        int32_t i = target->u.integer.b;
        if (!c) yyerror("Lost parent.");
        if (c && depth == 0 && i != -1) {
            identifier *id = ID_FROM_INT(c->new_program, i);
            if (target->kind == F_GET_SET && id->func.gs_info.setter != -1) {
                cleanup_entry mark;
                // The mark goes below this value, and the inner elements are emitted before the
                // call. They must consume everything they push, or the setter would receive extra
                // arguments.
                emit_mark_with_cleanup(&mark);
                emit_rhs(value);
                emit_multi_assign_elements(more_values, more_targets);
                emit_code_with_arg(F_CALL_LFUN,
                                   id->func.gs_info.setter + INHERIT_FROM_INT(c->new_program, i)->identifier_level);
                unlink_cleanup(&mark);
                emit_code(F_POP_VALUE);
                stack_depth--;
                return;
            }
            if (target->kind == F_GET_SET) yywarning("Variable %S lacks a setter.", id->name);
            if ((id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_VARIABLE && target->kind == F_EXTERNAL) {
                emit_rhs(value);
                emit_multi_assign_elements(more_values, more_targets);
                emit_global_assignment(i, false);
                stack_depth--;
                return;
            }
        }
    }
    // The general case evaluates the lvalue before the value, and both stay on the stack while the
    // remaining elements run. The store removes three slots: two for the lvalue and one for the
    // value.
    emit_node_code(target, GEN_LVALUE);
    emit_rhs(value);
    emit_multi_assign_elements(more_values, more_targets);
    emit_code(F_ASSIGN_AND_POP);
    stack_depth -= 3;
}

int emit_multi_assign(node_s *n, int flags) {
    if (flags & GEN_DISCARD) {
        emit_multi_assign_elements(CAR(n), CDR(n));
        return 0;
    }
    // When the result is used, the targets are joined into one array lvalue and the values into
    // one array, which is then assigned whole. Each target takes two slots, so m = 6 means three
    // targets.
    int m = emit_node_code(CDR(n), GEN_LVALUE);
    emit_code_with_arg(F_ARRAY_LVALUE, m / 2);
    cleanup_entry mark;
    emit_mark_with_cleanup(&mark);
    emit_node_code(CAR(n), 0);
    emit_builtin_call_by_name("aggregate");
    unlink_cleanup(&mark);
    emit_code(F_ASSIGN);
    return 1;
}

int emit_arguments(node_s *args) { return emit_node_code(args, 0); }

// Emits a call by the kind of the called expression. All forms but the one-argument built-in use a
// mark, from which the instruction finds how many arguments were pushed.
int emit_call(node_s *n) {
    node_s *f = CAR(n), *args = CDR(n);
    cleanup_entry mark;
    if (f && f->kind == F_CONSTANT && is_native_function(f->u.sval)) {
        callable *c = f->u.sval.u.efun;
        // Every call of a built-in leaves one value (0 when it returns nothing).
        int result = 1;
        // A built-in may supply its own code generator. A nonzero return means it has emitted the
        // whole call, arguments included, so nothing more may follow.
        if (c->docode && c->docode(reinterpret_cast<node *>(n))) return result;
        int32_t k = constant_index(f);
        // With one argument the count is known in advance, so the mark and its cleanup can be left
        // out.
        if (count_node_values(args) == 1) {
            emit_arguments(args);
            emit_code_with_arg(F_CALL_BUILTIN1, k);
        } else {
            emit_mark_with_cleanup(&mark);
            emit_arguments(args);
            emit_code_with_arg(F_CALL_BUILTIN, k);
            unlink_cleanup(&mark);
        }
        return result;
    }
    // A function of the program being compiled is called by identifier number. Identifier -1 is
    // the object itself and falls through to the general call.
    if (f && (f->kind == F_EXTERNAL || f->kind == F_GET_SET) && f->u.integer.b != -1) {
        int depth = 0;
        if (compilation_of_program(f->u.integer.a, &depth) && depth == 0)
            return emit_local_call(f->u.integer.b, args);
    }
    // For a call by arrow the object goes under the arguments as the first value above the mark,
    // and the method name is in the instruction.
    if (f && f->kind == F_ARROW && CDR(f) && CDR(f)->kind == F_CONSTANT && CDR(f)->u.sval.type == T_STRING) {
        emit_mark_with_cleanup(&mark);
        emit_node_code(CAR(f), 0);
        emit_arguments(args);
        emit_code_with_arg(F_CALL_OTHER, intern_program_string(CDR(f)->u.sval.u.string));
        unlink_cleanup(&mark);
        return 1;
    }
    if (f && f->kind == F_CONSTANT) {
        emit_mark_with_cleanup(&mark);
        emit_arguments(args);
        emit_code_with_arg(F_APPLY, constant_index(f));
        unlink_cleanup(&mark);
        return 1;
    }
    // In the general case the called value is computed at run time and lies between the mark and
    // the arguments, where F_CALL_FUNCTION expects it.
    emit_mark_with_cleanup(&mark);
    emit_node_code(f, 0);
    emit_arguments(args);
    emit_code(F_CALL_FUNCTION);
    unlink_cleanup(&mark);
    return 1;
}

// The arguments of an automap call: a marked argument becomes its marker.
int emit_automap_arguments(node_s *args) {
    if (!args) return 0;
    if (args->kind == F_ARG_LIST) {
        // The left branch has its own statement because C++ doesn't fix the order in which the
        // operands of + are evaluated, and arguments must be pushed from left to right.
        int values = emit_automap_arguments(CAR(args));
        return values + emit_automap_arguments(CDR(args));
    }
    node_s *marked = args;
    int markers = count_markers(&marked);
    if (!markers) return emit_node_code(args, 0);
    // The marker call has its own mark inside that of the automap call, so it takes just the value
    // and the marker count, 2 for x[*][*], and leaves one value as the outer argument.
    cleanup_entry mark;
    emit_mark_with_cleanup(&mark);
    code_single_value(marked, 0, "[*]");
    emit_code_with_arg(F_NUMBER, markers);
    emit_builtin_call_by_name("__builtin.automap_marker");
    unlink_cleanup(&mark);
    return 1;
}

// The function is pushed first, then the arguments with their markers, all as ordinary arguments
// of the built-in __automap__.
int emit_automap_call(node_s *n) {
    cleanup_entry mark;
    emit_mark_with_cleanup(&mark);
    code_single_value(CAR(n), 0, "automap function");
    emit_automap_arguments(CDR(n));
    emit_builtin_call_by_name("__automap__");
    unlink_cleanup(&mark);
    return 1;
}

int emit_each_marker(node_s *n, int flags) {
    if (flags & GEN_LVALUE) {
        emit_node_code(CAR(n), GEN_LVALUE);
        return 1;
    }
    yyerror("[*] not supported here.\n");
    emit_code(F_CONST0);
    return 1;
}

// The left child holds the scan flags and the input expressions, the right child the targets.
// Flags that aren't an integer constant count as 0.
int emit_sscanf(node_s *n) {
    node_s *head = CAR(n);
    int32_t scan_flags = 0;
    integer_constant(head ? CAR(head) : nullptr, &scan_flags);
    int m = emit_node_code(head ? CDR(head) : nullptr, GEN_NO_COPY);
    int k = emit_node_code(CDR(n), GEN_LVALUE | GEN_NO_COPY);
    // The instruction takes the total of slots, not of targets: two inputs and three targets at
    // two slots each give 2 + 6 = 8.
    emit_code_with_2_args(F_SSCANF, m + k, scan_flags);
    return 1;
}

// Lays out the same stack as an in-place call: here the mark comes first, then the lvalue, a 0 as
// placeholder and the new values. The node kind is the opcode.
int emit_append(node_s *n) {
    cleanup_entry mark;
    emit_mark_with_cleanup(&mark);
    emit_node_code(CAR(n), GEN_LVALUE);
    emit_code(F_CONST0);
    stack_depth++;
    emit_node_code(CDR(n), 0);
    emit_code(n->kind);
    unlink_cleanup(&mark);
    return 1;
}

int emit_splice(node_s *n) {
    label_scope *s = current_label_scope;
    // The array's length is known at run time alone, so the enclosing construct can no longer say
    // how many values to pop on a break or continue. Its latest cleanup is changed to pop
    // everything down to the mark instead.
    if ((s != &root_label_scope || s->cleanups) && s->cleanups) s->cleanups->action = CLEANUP_POP_TO_MARK;
    code_single_value(CAR(n), 0, "`@");
    emit_code(F_PUSH_ARRAY);
    // No count can be given for the pushed elements; the consumer finds them by its mark.
    return 0;
}

// The operands are taken in reverse order, the right child first. A child that isn't an integer
// constant leaves its operand at 0.
int emit_magic(node_s *n) {
    int32_t a = 0, b = 0;
    integer_constant(CDR(n), &a);
    integer_constant(CAR(n), &b);
    emit_code_with_2_args(n->kind, a, b);
    return 1;
}
} // namespace

int emit_value_code(node_s *n, int flags) {
    switch (n->kind) {
    case F_CONSTANT: return emit_constant(n, flags);
    case F_UNDEFINED:
        yyerror("Undefined identifier");
        emit_code_with_arg(F_NUMBER, 0);
        return 1;
    case F_LOCAL: return emit_local(n, flags);
    case F_TRAMPOLINE: return emit_trampoline(n);
    case F_EXTERNAL: case F_GET_SET: return emit_external(n, flags);
    case F_THIS: return emit_this(n);
    case F_MAGIC_INDEX: case F_MAGIC_SET_INDEX: case F_MAGIC_INDICES: case F_MAGIC_VALUES: case F_MAGIC_TYPES:
        return emit_magic(n);
    case F_ARROW: return emit_arrow(n, flags);
    case F_INDEX: return emit_index(n, flags);
    case F_RANGE: return emit_range(n);
    // The node adds no code of its own. Which end the bound counts from is put in the F_RANGE
    // operand by emit_range.
    case F_RANGE_FROM_BEG: case F_RANGE_FROM_END: return emit_node_code(CAR(n), flags);
    case F_RANGE_OPEN: return 0;
    case F_CAST: return emit_cast(n, flags);
    case F_SOFT_CAST: return emit_soft_cast(n, flags);
    case F_POP_VALUE: return emit_pop(n);
    case F_INC: case F_DEC: case F_POST_INC: case F_POST_DEC: return emit_increment(n, flags);
    case F_ASSIGN: return emit_assign(n, flags);
    // This kind uses the in-place form without the tests that a plain assignment makes, so its
    // tree must hold a call whose first argument repeats the target.
    case F_AND_EQ_LVALUE: {
        node_s *call = CAR(n) && CAR(n)->kind == F_SOFT_CAST ? CAR(CAR(n)) : CAR(n);
        node_s *marked = CDR(n);
        if (count_markers(&marked)) yyerror("[*] is not yet supported here\n");
        emit_in_place_call(call, CDR(n));
        if (flags & GEN_DISCARD) {
            emit_code(F_POP_VALUE);
            return 0;
        }
        return 1;
    }
    case F_LVALUE_ARRAY_ASSIGN: return emit_multi_assign(n, flags);
    case F_APPLY: return emit_call(n);
    case F_AUTO_MAP: return emit_automap_call(n);
    case F_AUTO_MAP_MARKER: return emit_each_marker(n, flags);
    case F_SSCANF: return emit_sscanf(n);
    case F_ARRAY_LVALUE: {
        int m = emit_node_code(CAR(n), GEN_LVALUE);
        // Joins m / 2 lvalue pairs into a single lvalue of two slots: three targets push 6 values
        // and the result is still 2.
        emit_code_with_arg(F_ARRAY_LVALUE, m / 2);
        return 2;
    }
    case F_APPEND_ARRAY: case F_APPEND_MAPPING: return emit_append(n);
    case F_PUSH_ARRAY: return emit_splice(n);
    case F_VAL_LVAL_PAIR: return emit_node_code(CAR(n), 0) + emit_node_code(CDR(n), GEN_LVALUE);
    case F_LVALUE_LIST: return emit_node_code(CAR(n), GEN_LVALUE) + emit_node_code(CDR(n), GEN_LVALUE);
    case F_VAL_LVAL: return emit_node_code(CAR(n), flags) + emit_node_code(CDR(n), flags | GEN_LVALUE);
    }
    // Lets the dispatcher tell a kind that isn't handled here from one that pushes no values,
    // which returns 0.
    return -1;
}
