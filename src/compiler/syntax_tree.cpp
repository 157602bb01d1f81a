/*
 * Builds, shares and frees the syntax-tree nodes of the compiler state in Vesk_compiler. The make
 * functions take over the references to the child nodes they are given, and rewrite operators and
 * some marked indexes into calls. Flags flow upward when a node is made: node_info describes the
 * node itself and tree_info adds what its children contribute, so children come before parents.
 * Records live in an allocator shared by nested class states; release_node gives them back one
 * tree at a time, free_all_nodes sweeps up after parse errors, and destroy_node_allocator drops
 * the memory.
 */
#include "compiler/syntax_tree.h"

#include <cstring>
#include <initializer_list>

#include "base/block_allocator.h"
#include "base/fatal.h"
#include "base/vesk_memory.h"
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "compiler/local_scopes.h"
#include "compiler/tree_queries.h"
#include "compiler/type_check.h"
#include "program/callable.h"
#include "program/object.h"
#include "compiler/name_resolution.h"
#include "program/program.h"
#include "runtime/interpret.h"
#include "types/literal_types.h"
#include "types/soft_cast.h"
#include "types/type_match.h"
#include "types/type_printing.h"
#include "types/value_types.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

// Allocated as raw memory by allocator_of and released by destroy_node_allocator, so a member with
// a constructor or destructor would not have it run.
struct node_allocator {
    block_allocator blocks;
};

namespace {
constexpr size_t NODES_PER_PAGE = 512;

// The state whose allocator holds the nodes made in c.
compiler_state *node_owner(compiler_state *c) {
    while ((c->state_flags & COMPILER_STATE_CLASS_OF_FILE) && c->previous) c = c->previous;
    return c;
}

// The allocator is created with the first node. Nested class states resolve to the same owner, so
// a node made in an inner class can be freed while an enclosing state of that chain is current.
node_allocator *allocator_of(compiler_state *c) {
    c = node_owner(c);
    if (!c->nodes) {
        c->nodes = static_cast<node_allocator *>(debug_xalloc(sizeof(node_allocator)));
        ba_init(&c->nodes->blocks, sizeof(node_s), NODES_PER_PAGE);
    }
    return c->nodes;
}


// The parent link is not counted. A child shared by several parents points to the one that adopted
// it last.
void adopt(node_s *parent, node_s *child) {
    if (child) child->parent = parent;
}

// A missing child contributes no flags, which lets make_node merge car and cdr without null
// checks.
uint16_t tree_of(const node_s *n) { return n ? n->tree_info : 0; }

// The state that builds the program with the id, from the current one out.
compiler_state *state_building(int32_t id) {
    for (compiler_state *c = Vesk_compiler; c; c = c->previous)
        if (c->new_program->id == id) return c;
    return nullptr;
}

// Gives program flags 0x1080 to `levels` states from the current one out.
void mark_uses_parent(int32_t levels) {
    compiler_state *c = Vesk_compiler;
    // With levels 2, the current program and the next one out are flagged, but not the program two
    // steps out that is reached through them. The walk stops quietly when the states run out.
    for (int32_t i = 0; i < levels && c; i++, c = c->previous)
        c->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
}

uint16_t identifier_opt_flags(const identifier *id) {
    // Only a C function carries usable flags of its own; a call to anything else is assumed to
    // have effects and to depend on outside state.
    return (id->identifier_flags & IDENTIFIER_C_FUNCTION) ? id->opt_flags
                                                          : OPT_SIDE_EFFECT | OPT_EXTERNAL_DEPEND;
}

constexpr uint16_t UNKNOWN_CALL = OPT_SIDE_EFFECT | OPT_EXTERNAL_DEPEND;

// Works out what calling fun may do, for the F_APPLY case of make_node. Whatever can't be resolved
// to one known function gets UNKNOWN_CALL, the cautious answer that keeps the call from being
// folded or dropped.
uint16_t call_flags(node_s *fun) {
    if (!fun) return UNKNOWN_CALL;
    if (fun->kind == F_CONSTANT) {
        svalue *v = &fun->u.sval;
        // The subtype must be tested first: for a built-in callable the union holds an efun, while
        // for other functions it holds an object and the subtype is the function's number in that
        // object's program.
        if (v->type == T_FUNCTION && v->subtype == SUBTYPE_CALLABLE) return v->u.efun->flags;
        if (v->type == T_FUNCTION) {
            object *o = v->u.object;
            if (!o->prog) {
                my_yyerror("Calling function in destructed module.");
                return UNKNOWN_CALL;
            }
            return identifier_opt_flags(ID_FROM_INT(o->prog, v->subtype));
        }
        if (v->type == T_PROGRAM) {
            // A clone call makes a new object each time and runs its
            // create: never folded nor dropped, whatever the program.
            program *p = v->u.program;
            if (p->flags & PROGRAM_USES_PARENT) my_yyerror("Can not clone program without parent context.");
            return UNKNOWN_CALL;
        }
        return UNKNOWN_CALL;
    }
    if (fun->kind == F_EXTERNAL || fun->kind == F_GET_SET) {
        // The number -1 stands for the object itself, as in make_external_node, so there is no
        // identifier to look up.
        if (fun->u.integer.b == -1) return UNKNOWN_CALL;
        compiler_state *c = state_building(fun->u.integer.a);
        if (!c) {
            my_yyerror("Parent has left.");
            return UNKNOWN_CALL;
        }
        return identifier_opt_flags(ID_FROM_INT(c->new_program, fun->u.integer.b));
    }
    return UNKNOWN_CALL;
}

// A null result means that the kind keeps a node of its own. For the rest make_node builds a call
// instead: F_ADD over a and b becomes F_APPLY of `+ with the argument list a, b.
const char *operator_name(int kind) {
    switch (kind) {
        case F_COMPL: return "`~";
        case F_NOT: return "`!";
        case F_LSH: return "`<<";
        case F_RSH: return "`>>";
        case F_EQ: return "`==";
        case F_NE: return "`!=";
        case F_GT: return "`>";
        case F_GE: return "`>=";
        case F_LT: return "`<";
        case F_LE: return "`<=";
        case F_ADD: return "`+";
        case F_SUBTRACT: return "`-";
        case F_AND: return "`&";
        case F_OR: return "`|";
        case F_XOR: return "`^";
        case F_MULTIPLY: return "`*";
        case F_DIVIDE: return "`/";
        case F_MOD: return "`%";
    }
    return nullptr;
}

// The marked value of an each_marker (the marker node released).
node_s *unmark(node_s *marker) {
    // The value is shared before the marker goes, because releasing the marker may drop the last
    // reference to it.
    node_s *value = share_node(CAR(marker));
    release_node(marker);
    return value;
}

// Frees one record whose count reached zero, its children already released.
void free_record(node_s *n) {
    // A constant keeps an svalue in the union where other kinds keep child links, so the kind
    // decides what must be freed.
    if (n->kind == F_CONSTANT) free_svalue(&n->u.sval);
    if (n->type) drop_type_ref(n->type);
    if (n->name) free_string(n->name);
    if (n->current_file) free_string(n->current_file);
    // The mark lets release_node detect a second release and lets the sweep in free_all_nodes pass
    // over this record.
    n->kind = FREED_NODE_KIND;
    // The block goes back to the allocator of the current state, so Vesk_compiler must still share
    // its owner with the state that made the node.
    ba_free(&allocator_of(Vesk_compiler)->blocks, n);
}

void free_live_records(ba_range *range, void *) {
    for (char *at = range->start; at < range->end; at += range->layout.block_size) {
        node_s *n = reinterpret_cast<node_s *>(at);
        if (n->kind == FREED_NODE_KIND) continue;
        // Child links are cleared, not released, because the sweep reaches the children as records
        // of their own. With the count then forced to 1, release_node frees exactly this record,
        // however many parents it had. Kinds without children are left alone, as their union holds
        // other data.
        if (!kind_holds_no_nodes(n->kind)) n->u.node.car = n->u.node.cdr = nullptr;
        n->refs = 1;
        release_node(n);
    }
}

// The built-in function of the name as the compilation sees it (its
// modules, then its resolver), or null. The program's own identifiers are
// not searched: an internal call never reaches a script's definition.
node_s *find_efun(const char *name) {
    // A name that is not a shared string yet can't belong to a known function, so the lookup is
    // skipped.
    vesk_string *s = find_shared_cstring(name);
    return s ? lookup_compiler_identifier(s, 0) : nullptr;
}
} // namespace

node_position current_node_position() {
    // The result points into the compilation, or into the state when there is none, so writing
    // through it moves the position that new nodes receive.
    compiler_state *state = Vesk_compiler;
    compilation *c = state->compilation;
    return c ? node_position{&c->current_line, &c->current_file}
             : node_position{&state->current_line, &state->current_file};
}

void move_node_position(node_position p, int32_t line, vesk_string *file) {
    *p.line = line;
    // Staying in the same file changes the line alone and leaves the counts untouched. Otherwise
    // the new file gains its reference before the old one loses its own.
    if (*p.file == file) return;
    if (file) add_ref(file);
    if (*p.file) free_string(*p.file);
    *p.file = file;
}

saved_node_position save_node_position() {
    node_position at = current_node_position();
    // The saved copy holds its own reference, so the file name survives any moves until
    // restore_node_position. Each save needs one restore to give that reference back.
    if (*at.file) add_ref(*at.file);
    return {at, *at.line, *at.file};
}

void restore_node_position(saved_node_position saved) {
    // The saved pointers are used, not the current position, so the place that was saved is
    // restored even if another state has become current. The move adds its own reference, after
    // which the saved one is dropped.
    move_node_position(saved.at, saved.line, saved.file);
    if (saved.file) free_string(saved.file);
}

extern "C" {

void init_las(void) {}

node_s *new_node(void) {
    node_s *n = static_cast<node_s *>(ba_alloc(&allocator_of(Vesk_compiler)->blocks));
    // A recycled block still carries the old record's contents, including its freed mark, so
    // everything is cleared before the count and position are set.
    memset(n, 0, sizeof *n);
    n->refs = 1;
    node_position at = current_node_position();
    n->current_file = *at.file;
    if (n->current_file) add_ref(n->current_file);
    n->line_number = *at.line;
    return n;
}

// Takes over the references to car and cdr. The result may be of another kind than asked for:
// operators, some marked indexes and marked calls are rewritten before a node is made.
node_s *make_node(int kind, node_s *car, node_s *cdr) {
    if (const char *name = operator_name(kind)) return make_operator_call_node(name, car, cdr);
    if (kind == F_INDEX) {
        // The marks form two bits, 2 for the indexed value and 1 for the index. Thus a[b[*]] gives
        // 1 and becomes rows(a, b), a[*][b] gives 2 and becomes column(a, b), and marks on both
        // sides give 3 and a call of `[]. A mark deeper inside a single marked side leaves an
        // ordinary F_INDEX node.
        int marks = (node_has_each_marker(car) ? 2 : 0) + (node_has_each_marker(cdr) ? 1 : 0);
        if (marks == 1 && cdr->kind == F_AUTO_MAP_MARKER)
            return make_efun_call_node("rows", make_node(F_ARG_LIST, car, unmark(cdr)));
        if (marks == 2 && car->kind == F_AUTO_MAP_MARKER)
            return make_efun_call_node("column", make_node(F_ARG_LIST, unmark(car), cdr));
        if (marks == 3) return make_efun_call_node("`[]", make_node(F_ARG_LIST, car, cdr));
    }
    // The kind changes before it is stored, so both the node and the switch below see F_AUTO_MAP.
    if (kind == F_APPLY && node_has_each_marker(cdr)) kind = F_AUTO_MAP;

    node_s *n = new_node();
    n->kind = uint16_t(kind);
    n->u.node.car = car;
    n->u.node.cdr = cdr;
    adopt(n, car);
    adopt(n, cdr);
    if (kind == F_POP_VALUE) {
        add_type_ref(void_type_string);
        n->type = void_type_string;
    }
    // ni collects the node's own flags and ti what it passes on from its children. Assigning a
    // constant int to a local gives ni OPT_ASSIGNMENT and ti OPT_NOT_CONST | OPT_SAFE; tree_info
    // ends as their union plus OPT_TRY_OPTIMIZE.
    uint16_t ni = 0, ti = 0;
    switch (kind) {
        case F_COLON: case F_RANGE_FROM_BEG: case F_RANGE_FROM_END: case F_RANGE_OPEN:
            ni = OPT_FLAG_NODE;
            break;
        case F_UNDEFINED: ni = OPT_SIDE_EFFECT | OPT_EXTERNAL_DEPEND; break;
        case F_INC: case F_DEC: case F_POST_INC: case F_POST_DEC:
            ni = OPT_ASSIGNMENT;
            ti = tree_of(car);
            break;
        case F_ASSIGN: case F_APPEND_ARRAY: case F_APPEND_MAPPING: case F_LVALUE_ARRAY_ASSIGN:
        case F_AND_EQ_LVALUE:
        case F_FOREACH: // assigns its variables, with or without a body
            ni = OPT_ASSIGNMENT;
            ti = tree_of(car) | tree_of(cdr);
            break;
        case F_CATCH:
            ni = OPT_SIDE_EFFECT;
            ti = tree_of(car) & uint16_t(~OPT_BREAK);
            break;
        case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP:
            ni = OPT_ASSIGNMENT;
            // A break or continue in the body ends at this loop, so those two flags are removed
            // from cdr; flags from car pass unchanged.
            ti = tree_of(car) | (tree_of(cdr) & uint16_t(~(OPT_CONTINUE | OPT_BREAK)));
            break;
        case F_RETURN: ni = OPT_RETURN; break;
        case F_MAGIC_INDEX: case F_MAGIC_SET_INDEX: case F_MAGIC_INDICES: case F_MAGIC_VALUES:
        case F_MAGIC_TYPES:
            ni = OPT_EXTERNAL_DEPEND | (kind == F_MAGIC_SET_INDEX ? OPT_ASSIGNMENT : 0);
            // A literal level is known here, so the programs it passes through can be flagged at
            // once.
            if (cdr && cdr->kind == F_CONSTANT && cdr->u.sval.type == T_INT)
                mark_uses_parent(cdr->u.sval.u.integer);
            break;
        case F_SSCANF:
            if (cdr) ni = OPT_ASSIGNMENT; // every target list counts values
            break;
        case F_APPLY: case F_AUTO_MAP:
            // A constant or named function is described by call_flags, so its own tree flags are
            // left out; they would mark a call of a program's function as not constant merely for
            // naming it. A computed function expression is evaluated too, so its flags are added.
            ni = call_flags(car) | OPT_APPLY;
            ti = tree_of(cdr);
            if (!car || (car->kind != F_CONSTANT && car->kind != F_EXTERNAL && car->kind != F_GET_SET))
                ti |= tree_of(car);
            if (ni & OPT_EXTERNAL_DEPEND) ti |= OPT_NOT_CONST;
            break;
        case F_BREAK: ni = OPT_BREAK; break;
        case F_CASE: case F_CASE_RANGE: case F_DEFAULT: ni = OPT_CASE; break;
        case F_CONTINUE: ni = OPT_CONTINUE; break;
        default: ti = tree_of(car) | tree_of(cdr); break;
    }
    // Argument lists only group their items, so they are not offered to the optimizer by
    // themselves.
    if (kind != F_ARG_LIST && (car || cdr)) ni |= OPT_TRY_OPTIMIZE;
    n->node_info = ni;
    n->tree_info = ti | ni;
    return n;
}

node_s *make_constant_node(const svalue *value) {
    node_s *n = new_node();
    n->kind = F_CONSTANT;
    n->u.sval = *value;
    // The node gets its own reference to the value, and the caller keeps the one it had.
    add_ref_svalue(value);
    n->type = type_of_svalue(value);
    n->tree_info = OPT_SAFE;
    // Callables are excluded because their union holds an efun, and the object read below would be
    // wrong. An object without a program counts as depending on outside state, like one whose
    // program is not constant.
    bool function = value->type == T_FUNCTION && value->subtype != SUBTYPE_CALLABLE;
    if (value->type == T_OBJECT || function) {
        program *p = value->u.object->prog;
        if (!p || !(p->flags & PROGRAM_CONSTANT)) n->node_info |= OPT_EXTERNAL_DEPEND;
    }
    n->tree_info |= n->node_info;
    return n;
}

node_s *make_svalue_node(const svalue *value) { return make_constant_node(value); }

node_s *make_literal_node(const svalue *value) {
    node_s *n = make_constant_node(value);
    if (value->type != T_INT && value->type != T_FLOAT && value->type != T_STRING) {
        // Both fields are updated because make_constant_node has already merged node_info into
        // tree_info.
        n->node_info |= OPT_EXTERNAL_DEPEND;
        n->tree_info |= OPT_EXTERNAL_DEPEND;
    }
    return n;
}

node_s *make_string_node(vesk_string *s) {
    svalue v = {T_STRING, 0, {.string = s}};
    return make_constant_node(&v);
}

node_s *make_int_node(INT_TYPE i) {
    svalue v = {T_INT, 0, {.integer = i}};
    return make_constant_node(&v);
}

node_s *make_new_int_node(INT_TYPE i) { return make_int_node(i); }

node_s *make_float_node(FLOAT_TYPE f) {
    svalue v = {T_FLOAT, 0, {.float_number = f}};
    return make_constant_node(&v);
}

node_s *make_program_node(program *p) {
    svalue v = {T_PROGRAM, 0, {.program = p}};
    return make_constant_node(&v);
}

node_s *make_type_node(vesk_type *t) {
    node_s *n = new_node();
    n->kind = F_CONSTANT;
    add_type_ref(t);
    n->u.sval = {T_TYPE, 0, {.type = t}};
    // The node's own type is built on the type stack as T_TYPE over t, so a node for int has the
    // type of a type value, not int. The mark and the pop must enclose both pushes.
    push_type_mark();
    push_existing_type(t);
    push_type(T_TYPE);
    n->type = pop_unfinished_type();
    return n;
}

node_s *make_version_node(INT_TYPE major, INT_TYPE minor) {
    node_s *n = new_node();
    n->kind = F_VERSION;
    n->u.integer.a = major;
    n->u.integer.b = minor;
    return n;
}

// Refers to identifier i of p, which may be an enclosing program still being compiled. With i
// equal to -1 the node stands for p's object itself, and its type is that object type.
node_s *make_external_node(program *p, int i) {
    node_s *n = new_node();
    n->kind = F_EXTERNAL;
    n->u.integer.a = p->id;
    n->u.integer.b = i;
    if (i == -1) {
        push_type_mark();
        push_object_type(0, p->id);
        n->type = pop_unfinished_type();
        n->node_info = OPT_NOT_CONST;
    } else {
        identifier_reference *ref = PTR_FROM_INT(p, i);
        ref->id_flags |= ID_USED;
        identifier *id = ID_FROM_INT(p, i);
        add_type_ref(id->type);
        n->type = id->type;
        bool local = ref->id_flags & ID_LOCAL;
        uint8_t kind = id->identifier_flags & IDENTIFIER_KIND_MASK;
        if (kind == IDENTIFIER_CONSTANT) {
            if (!local) {
                n->node_info = OPT_EXTERNAL_DEPEND;
            } else {
                // The offset indexes the constants of the program that defines the identifier,
                // which may be an inherited one, so it is reached through the inherit and not
                // through p. Even a local constant depends on its surroundings when it is a
                // program that uses its parent.
                const svalue *value = &INHERIT_FROM_INT(p, i)->prog->constants[id->func.offset].sval;
                if (value->type == T_PROGRAM && (value->u.program->flags & PROGRAM_USES_PARENT))
                    n->node_info = OPT_EXTERNAL_DEPEND;
            }
        } else {
            n->node_info = OPT_NOT_CONST;
            if (kind == IDENTIFIER_VARIABLE && id->run_time_type == VESK_T_GET_SET && local)
                n->kind = F_GET_SET;
        }
    }
    n->tree_info = n->node_info;
    return n;
}

node_s *make_identifier_node(int i) { return make_external_node(Vesk_compiler->new_program, i); }

// The scope is found by stepping outward depth times: number 3 at depth 2 takes variable 3 of the
// scope two levels out. A negative depth means the current scope, is stored as 0 and adds
// OPT_ASSIGNMENT. Positive depths must not exceed the enclosing scopes, as the walk has no null
// check.
node_s *make_local_node(int32_t number, int32_t depth) {
    local_scope *scope = Vesk_compiler->local_scopes->current;
    for (int32_t i = 0; i < depth; i++) scope = scope->previous;
    node_s *n = new_node();
    n->kind = F_LOCAL;
    n->u.integer.a = number;
    n->u.integer.b = depth < 0 ? 0 : depth;
    n->type = scope->variable[number].type;
    if (n->type) add_type_ref(n->type);
    n->node_info = depth < 0 ? OPT_NOT_CONST | OPT_ASSIGNMENT : OPT_NOT_CONST;
    n->tree_info = OPT_NOT_CONST;
    return n;
}

node_s *make_trampoline_node(int i, local_scope *scope) {
    program *p = Vesk_compiler->new_program;
    identifier *id = ID_FROM_INT(p, i);
    node_s *n = new_node();
    n->kind = F_TRAMPOLINE;
    n->u.trampoline.number = i;
    n->u.trampoline.scope = scope;
    // This pointer adds no reference, and free_record accordingly drops none.
    n->program = p;
    add_type_ref(id->type);
    n->type = id->type;
    bool constant = (id->identifier_flags & IDENTIFIER_KIND_MASK) == IDENTIFIER_CONSTANT;
    n->node_info = n->tree_info = constant ? OPT_EXTERNAL_DEPEND : OPT_NOT_CONST;
    // If the current scope lies two levels inside scope, it and the one between are marked as
    // using an outer local, while scope itself is marked below as having a local used inside.
    // scope must not be null.
    for (local_scope *s = Vesk_compiler->local_scopes->current; s && s != scope; s = s->previous)
        s->lexical_scope |= SCOPE_USES_OUTER_LOCAL;
    scope->lexical_scope |= SCOPE_LOCAL_USED_INSIDE;
    return n;
}

node_s *make_this_node(program *p, int i) {
    node_s *n = new_node();
    n->kind = F_THIS;
    n->u.integer.a = p->id;
    n->u.integer.b = i;
    push_type_mark();
    if (i < 0)
        push_object_type(0, p->id);
    else
        push_object_type(1, p->inherits[i].prog->id);
    n->type = pop_unfinished_type();
    n->node_info = n->tree_info = OPT_NOT_CONST;
    // The programs from the current one out to p are marked, but not p, since they are the ones
    // that must go through a parent to reach it.
    for (compiler_state *c = Vesk_compiler; c && c->new_program != p; c = c->previous)
        c->new_program->flags |= PROGRAM_USES_PARENT | PROGRAM_NEEDS_PARENT;
    return n;
}

// Takes over n and passes null through. A cast to void keeps the evaluation and discards the
// value, so it becomes F_POP_VALUE.
node_s *make_cast_node(vesk_type *t, node_s *n) {
    if (!n) return nullptr;
    if (t == void_type_string) return make_node(F_POP_VALUE, n, nullptr);
    node_s *cast = make_node(F_CAST, n, make_type_node(t));
    // make_node leaves the type of an F_CAST node unset, so t is stored with a new reference and
    // nothing needs dropping.
    add_type_ref(t);
    cast->type = t;
    cast->node_info = 0;
    // types_match asks for a shared value, so a wider type that includes objects or programs also
    // gets the side-effect flag.
    if (t != zero_type_string && (types_match(t, object_type_string) || types_match(t, program_type_string)))
        cast->node_info = OPT_SIDE_EFFECT;
    cast->node_info |= OPT_TRY_OPTIMIZE;
    cast->tree_info = n->tree_info;
    return cast;
}

namespace {
// Pushes the two types as the format arguments of a soft-cast diagnostic.
void push_cast_types(vesk_type *from, vesk_type *to) {
    // Order matters: from and to fill the two %O of the message. The added reference is the one
    // that moves to the stack with the value.
    for (vesk_type *t : {from, to}) {
        add_type_ref(t);
        svalue v = {T_TYPE, 0, {.type = t}};
        move_svalue_to_stack(&v);
    }
}
} // namespace

node_s *make_soft_cast_node(vesk_type *t, node_s *n) {
    if (!n) return nullptr;
    vesk_type *result = nullptr;
    // Types are checked in pass 2; the first pass wraps n and gives the node type t.
    if (Vesk_compiler->compiler_pass == 2) {
        check_node_types(n);
        if (t == void_type_string) {
            yywarning("Soft cast to void.");
            return make_node(F_POP_VALUE, n, nullptr);
        }
        if (t == n->type) {
            vesk_string *text = describe_type_string(t);
            yywarning("Soft cast to %S is a noop.", text);
            free_string(text);
            return n;
        }
        if (n->type) {
            result = soft_cast_type(t, n->type, 0);
            // A cast that changes nothing is reported but still builds a node. A null result is an
            // error, after which t is used as the type so that compilation can go on.
            if (result == n->type) {
                push_cast_types(n->type, t);
                yytype_report(REPORT_WARNING, nullptr, 0, nullptr, nullptr, 0, nullptr, 2,
                              "Soft cast of %O to %O is a noop.");
            } else if (!result) {
                push_cast_types(n->type, t);
                yytype_report(REPORT_ERROR, nullptr, 0, t, nullptr, 0, n->type, 2,
                              "Soft cast of %O to %O isn't a valid cast.");
            }
        }
    }
    // Putting this back after make_node keeps the cast's tree flags equal to its operand's,
    // without those make_node adds.
    uint16_t tree = n->tree_info;
    node_s *cast = make_node(F_SOFT_CAST, n, make_type_node(t));
    if (!result) {
        add_type_ref(t);
        result = t;
    }
    cast->type = result;
    cast->tree_info = tree;
    return cast;
}

node_s *make_apply_node(node_s *fun, node_s *args) { return make_node(F_APPLY, fun, args); }

node_s *make_efun_call_node(const char *name, node_s *args) {
    compiler_state *c = Vesk_compiler;
    int32_t flags = c->compiler_flags;
    // The flag is forced for the lookup alone and the earlier flags are put back at once, also
    // when the lookup fails.
    c->compiler_flags |= COMPILER_FORCE_RESOLVE;
    node_s *fun = find_efun(name);
    c->compiler_flags = flags;
    if (!fun) {
        my_yyerror("Internally used efun undefined: %s", name);
        // The arguments were handed over, so they are released here, and the int 0 node gives the
        // caller something valid to build on.
        release_node(args);
        return make_int_node(0);
    }
    return make_node(F_APPLY, fun, args);
}

node_s *make_operator_call_node(const char *name, node_s *a, node_s *b) {
    // A null b means a unary operator, and a is then the whole argument without a list around it.
    return make_efun_call_node(name, b ? make_node(F_ARG_LIST, a, b) : a);
}

// Gives the caller one more reference, except that a local or trampoline node is copied, so each
// use has a record with its own parent and flags.
node_s *share_node(node_s *n) {
    if (!n) return nullptr;
    if (n->kind != F_LOCAL && n->kind != F_TRAMPOLINE) {
        n->refs++;
        return n;
    }
    node_s *copy = new_node();
    // The assignment overwrites the file that new_node counted, so that pointer is kept and
    // released afterwards. The pointers copied from n gain references below, because both records
    // will free them.
    vesk_string *file = copy->current_file;
    *copy = *n;
    if (file) free_string(file);
    copy->refs = 1;
    copy->parent = nullptr;
    if (copy->current_file) add_ref(copy->current_file);
    if (copy->type) add_type_ref(copy->type);
    if (copy->name) add_ref(copy->name);
    return copy;
}

void release_node(node_s *n) {
    if (!n) return;
    if (n->kind == FREED_NODE_KIND) Vesk_fatal("Freeing node again!\n");
    if (--n->refs) return;
    // Descend into each child whose count also reaches zero; the parent link
    // of such a child leads back up, so no recursion is needed.
    node_s *top = n;
    top->parent = nullptr;
    node_s *at = top;
    while (at) {
        node_s *child = nullptr;
        if (car_holds_node(at)) {
            child = at->u.node.car;
            // Clearing the slot moves the walk on: when this node is looked at again, its cdr
            // comes next, and then the node itself is freed. With a car of count 1 and a cdr of
            // count 2, the car is freed, the cdr stays with count 1, and the node goes last.
            at->u.node.car = nullptr;
        } else if (cdr_holds_node(at)) {
            child = at->u.node.cdr;
            at->u.node.cdr = nullptr;
        }
        if (child) {
            if (child->kind == FREED_NODE_KIND) Vesk_fatal("Freeing node again!\n");
            if (--child->refs == 0) {
                child->parent = at;
                at = child;
            }
            continue;
        }
        // The walk ends at the node it started from, and the parent is read before free_record
        // gives the memory back.
        node_s *up = at == top ? nullptr : at->parent;
        free_record(at);
        at = up;
    }
}

void free_all_nodes(void) {
    compiler_state *c = Vesk_compiler;
    // The sweep runs after a parse error and from the state that owns the allocator, so a nested
    // class leaves shared nodes to its owner. Resetting the error count makes a second call do
    // nothing.
    if (!cumulative_parse_error || !c || !c->nodes || node_owner(c) != c) return;
    ba_walk(&c->nodes->blocks, free_live_records, nullptr);
    cumulative_parse_error = 0;
}

// No node is released here, so references held by live nodes must be dropped beforehand. Clearing
// the pointer makes a repeated call harmless and lets allocator_of start anew.
void destroy_node_allocator(compiler_state *c) {
    if (!c->nodes) return;
    ba_destroy(&c->nodes->blocks);
    debug_xfree(c->nodes);
    c->nodes = nullptr;
}

void count_memory_in_node_ss(size_t *num, size_t *bytes) {
    *num = *bytes = 0;
    for (compiler_state *c = Vesk_compiler; c; c = c->previous) {
        // Nested class states share their owner's allocator and have none of their own, so nothing
        // is counted twice.
        if (!c->nodes) continue;
        size_t n = 0, b = 0;
        ba_count_all(&c->nodes->blocks, &n, &b);
        *num += n;
        *bytes += b;
    }
}
}
