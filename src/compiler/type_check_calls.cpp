/*
 * Works out the type of a call by consuming the called type: an argument that checks out turns the
 * current function type into what remains of it, and the return type is read from the last
 * remainder. apply_type and sscanf_type start the walk in check_argument_list, which passes
 * arguments one by one through check_one to check_argument, and then hand the remainder to
 * call_result. The called type is borrowed, while remainders are new references that the next step
 * releases. A null remainder ends the walk early, and the call then gets a fallback type.
 */
#include "compiler/type_check_calls.h"

#include "compiler/compiler_messages.h"
#include "compiler/parser_services.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_queries.h"
#include "compiler/type_check_internal.h"
#include "program/program.h"
#include "types/call_check.h"
#include "types/function_types.h"
#include "types/literal_types.h"
#include "types/type_reporter.h"
#include "types/vesk_types.h"
#include "strings/stralloc.h"

namespace {
bool is_list(const node_s *n) { return n->kind == F_ARG_LIST || n->kind == F_LVALUE_LIST; }

// Turns a borrowed type into one the caller owns, so that the early exits below hand back a
// reference just as the checking paths do.
vesk_type *counted(vesk_type *t) {
    if (t) add_type_ref(t);
    return t;
}

// What the walk knows about the place of the argument being checked.
struct walk_state {
    int lvalue_lists = 0;    // enclosing lvalue lists
    int right_pending = 0;   // enclosing lists whose right part is still to come
};

// Checks the argument (not a list) and replaces *current by the remainder.
void check_one(node_s *argument, vesk_type **current, vesk_string *name, int *counter, int flags,
               const walk_state &w) {
    // The flags are a copy for this argument, so what its place in the tree adds does not leak
    // into the next one.
    if (w.lvalue_lists) flags |= CALL_NO_STRICT_PASS;
    if (w.right_pending) flags |= CALL_MORE_ARGUMENTS;
    vesk_type *next = check_argument(argument, *current, name, counter, flags);
    // The old remainder is released after the check, because check_argument still reads it and
    // next has its own reference.
    drop_type_ref(*current);
    *current = next;
}

// The type of a call from what remains of the function type after its
// arguments (consumed); a remainder that still wants an argument is
// reported. With function_type, the called type follows the report.
vesk_type *call_result(vesk_type *remainder, vesk_string *name, int counter, vesk_type *function_type) {
    if (!remainder) return nullptr;
    // A return type is available once no argument is still required. If there is none, the first
    // argument type tells the two failures apart: one exists when the call stopped short, and none
    // exists when the value is not a function.
    vesk_type *result = get_return_type(remainder, 0);
    if (!result) {
        if (vesk_type *next = get_first_arg_type(remainder, 0)) {
            yytype_report(REPORT_ERROR, nullptr, 0, next, nullptr, 0, nullptr, 0, "Too few arguments to %S (got %d).",
                          name, counter);
            drop_type_ref(next);
            if (function_type)
                yytype_report(REPORT_ERROR, nullptr, 0, nullptr, nullptr, 0, function_type, 0, "Function type:");
        } else {
            yytype_report(REPORT_ERROR, nullptr, 0, function_type_string, nullptr, 0, remainder, 0, "Attempt to call a non function value %S.", name);
        }
    }
    drop_type_ref(remainder);
    return result;
}

vesk_type *scan_count_type() {
    push_type_mark();
    push_int_range_type(0, 2147483647);
    return pop_unfinished_type();
}
} // namespace

vesk_type *apply_type(node_s *n) {
    node_s *f = CAR(n);
    // No function node: the name was undefined, and that is reported.
    if (!f) return new_type_ref(mixed_type_string);
    if (node_is_void(f)) {
        yyerror("Calling a void expression.");
        return new_type_ref(mixed_type_string);
    }
    vesk_string *name = describe_call_target(f);
    // The type is borrowed from the function node and must not be dropped here. It stays usable
    // for the "Function type:" line of the report, since check_argument_list takes its own
    // reference.
    vesk_type *fun = type_of_node(f);
    int counter = 0;
    vesk_type *remainder = check_argument_list(name, fun, CDR(n), &counter, 0);
    vesk_type *result = call_result(remainder, name, counter, fun);
    free_string(name);
    if (!result) return new_type_ref(mixed_type_string);
    // An automapped call runs once per element, so a function returning int gives array(int) here.
    // The result is pushed before its reference is dropped, as the array type is built from it.
    if (n->kind != F_AUTO_MAP) return result;
    push_type_mark();
    push_existing_type(result);
    drop_type_ref(result);
    push_type(T_ARRAY);
    return pop_unfinished_type();
}

vesk_type *sscanf_type(node_s *n) {
    node_s *head = CAR(n);
    node_s *operands = head && head->kind == F_COLON ? CDR(head) : nullptr;
    // The operands must be a list with both sides filled, the string to scan and its format.
    // Anything less is reported here, and the node still gets the type of a count.
    if (!operands || operands->kind != F_ARG_LIST || !CAR(operands) || !CDR(operands)) {
        yyerror("Too few arguments to sscanf().");
        return scan_count_type();
    }
    node_s *flags = CAR(head);
    // Bit 0 of a constant flags operand selects the old variant: 1 and 3 do, 2 does not. A missing
    // or computed flags operand means the current one.
    bool old_style = flags && flags->kind == F_CONSTANT && flags->u.sval.type == T_INT && (flags->u.sval.u.integer & 1);
    vesk_string *name = make_shared_string(old_style ? "sscanf_76" : "sscanf");
    int counter = 0;
    vesk_type *fun = old_style ? sscanf_76_type_string : sscanf_type_string;
    // The string and format come first and the targets in CDR(n) continue with the same counter,
    // so the first target is argument 3. The extra flag tells the first walk that its last
    // argument is not the last of the call.
    vesk_type *remainder = check_argument_list(name, fun, operands, &counter, CDR(n) ? CALL_MORE_ARGUMENTS : 0);
    if (remainder && CDR(n)) {
        vesk_type *next = check_argument_list(name, remainder, CDR(n), &counter, 0);
        drop_type_ref(remainder);
        remainder = next;
    }
    vesk_type *result = call_result(remainder, name, counter, nullptr);
    free_string(name);
    return result ? result : scan_count_type();
}

extern "C" {

vesk_type *check_argument(node_s *argument, vesk_type *fun, vesk_string *name, int *counter, int flags) {
    if (!argument || !fun) return counted(fun);
    compiler_state *c = Vesk_compiler;
    if (c && compat_below(c, 7, 7)) flags |= CALL_OLD_VOID;
    bool spliced = argument->kind == F_PUSH_ARRAY;
    // For a splice the type is that of the array inside the node, not of the splice node itself.
    // An operand without a type is checked as mixed.
    const node_s *typed = spliced ? CAR(argument) : argument;
    vesk_type *type = typed && typed->type ? typed->type : mixed_type_string;
    const svalue *value = argument->kind == F_CONSTANT ? &argument->u.sval : nullptr;
    type_reporter reporter = compiler_type_reporter();
    return check_argument_type(&reporter, fun, name, counter, type, value, spliced, flags);
}

vesk_type *check_argument_list(vesk_string *name, vesk_type *fun, node_s *arguments, int *counter, int flags) {
    if (!arguments || !fun) return counted(fun);
    vesk_type *current = counted(fun);
    if (!is_list(arguments)) {
        check_one(arguments, &current, name, counter, flags, walk_state{});
        return current;
    }
    node_s *saved_parent = arguments->parent;
    // Without a parent the root ends the climb at null; otherwise the walk would go on into the
    // tree around the call. The link is put back after the loop, also when the walk stops early.
    arguments->parent = nullptr;
    walk_state w;
    node_s *n = arguments;
    node_s *from = nullptr; // the child the walk came back from
    bool arrived = true;    // n was just entered from above
    while (n && current) {
        if (!is_list(n)) {
            check_one(n, &current, name, counter, flags, w);
            from = n;
            n = n->parent;
            arrived = false;
            continue;
        }
        if (arrived) {
            if (n->kind == F_LVALUE_LIST) w.lvalue_lists++;
            // Counts right parts still to come, so that an argument knows whether others follow.
            // For the list (a, (b, c)) the count is 1 at a, 1 at b and 0 at c.
            if (CDR(n)) w.right_pending++;
            if (CAR(n)) {
                CAR(n)->parent = n;
                n = CAR(n);
                continue;
            }
            from = nullptr;
            arrived = false;
        }
        // A node is reached again after its left and after its right child, and this tells which.
        // A missing left child counts as done, since both sides of the comparison are then null.
        bool from_left = from == CAR(n);
        if (from_left && CDR(n)) w.right_pending--;
        if (from_left && CDR(n) && CDR(n) == CAR(n)) {
            // The same subtree twice: its parent link leads to this node
            // only once, so the second visit is a walk of its own.
            vesk_type *next = check_argument_list(name, current, CDR(n), counter,
                                                  flags | (w.lvalue_lists ? CALL_NO_STRICT_PASS : 0));
            drop_type_ref(current);
            current = next;
        } else if (from_left && CDR(n)) {
            CDR(n)->parent = n;
            n = CDR(n);
            arrived = true;
            continue;
        }
        if (n->kind == F_LVALUE_LIST) w.lvalue_lists--;
        from = n;
        n = n->parent;
    }
    arguments->parent = saved_parent;
    return current;
}
}
