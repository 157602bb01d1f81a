// The code of control flow: conditions, conditional and logical
// expressions, loops, break and continue, return, catch, labelled
// statements, and switch with its cases.
//
// A loop's state (its counter, container or iterator) is generated before
// the loop enters its statement scope, so its cleanup belongs to the
// enclosing scope: a break or continue to the loop runs the cleanups of the
// scopes it leaves, down to the loop's own, and pops to the loop's depth
// with its state still there; the state is popped after the break label.
#include "base/fatal.h"
#include "codegen/code_generator_internal.h"
#include "compiler/compilation.h"
#include "compiler/compiler_messages.h"
#include "codegen/instruction_buffer.h"
#include "compiler/syntax_tree.h"
#include "program/callable.h"
#include "program/program_interning.h"
#include "runtime/array_stack.h"
#include "runtime/opcodes.h"
#include "types/literal_types.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "values/array_orders.h"
#include "values/svalue_compare.h"
#include "strings/stralloc.h"
#include "base/heap.h"

namespace {

// The switch jump table hidden while a construct generates a body that
// must not see the enclosing switch's cases.
struct hidden_cases {
    // Holds the table pointer to be put back. There is no destructor, so each function that
    // creates one has to call restore() on its way out. While the pointer is null, emit_case
    // reports a case or default as outside a switch.
    int32_t *jump_table;
    hidden_cases() : jump_table(current_switch.jump_table) { current_switch.jump_table = nullptr; }
    void restore() { current_switch.jump_table = jump_table; }
};

// emit_node_code returns how many values the node left on the stack, and exactly that many are
// popped, so the node is neutral for stack_depth.
void emit_discarded(node_s *n) { emit_pop_values(emit_node_code(n, GEN_NO_COPY | GEN_DISCARD)); }

// True for an F_NOT node and for a call of a constant callable whose name is the two characters
// `!. The size_shift test comes before the characters are read, since only then is the name
// compared byte by byte.
bool is_negation(const node_s *n) {
    if (n->kind == F_NOT) return true;
    if (n->kind != F_APPLY || !CAR(n) || CAR(n)->kind != F_CONSTANT) return false;
    const svalue &f = CAR(n)->u.sval;
    if (f.type != T_FUNCTION || f.subtype != SUBTYPE_CALLABLE) return false;
    vesk_string *name = f.u.efun->name;
    return name && name->size_shift == 0 && name->len == 2 && name->str[0] == '`' && name->str[1] == '!';
}

void place(int32_t label) { emit_label(label); }

// The cleanups from the current scope out to the target, and the values
// above the target's depth: the code of a break or continue on its way out.
void emit_exit_to(label_scope *target) {
    // The pops below lower stack_depth, but only on the path that jumps away. The code generated
    // after the break or continue still starts from the old depth, so it is put back at the end.
    int32_t saved = stack_depth;
    // Goes from the innermost scope outward and includes the target's own cleanups. For two nested
    // foreach loops of 4 values each, starting at depth 0, a break to the outer one pops to depth
    // 8, then the inner state's 4 values, and stops at 4 with the outer state still there.
    for (label_scope *s = current_label_scope;; s = s->previous) {
        for (cleanup_entry *e = s->cleanups; e; e = e->previous) {
            // A cleanup expects the stack as it was when it was registered, so the values pushed
            // since then go first.
            emit_pop_values(stack_depth - e->stack_depth);
            switch (e->action) {
            case CLEANUP_POP_VALUES: emit_pop_values(e->arg); break;
            case CLEANUP_POP_MARK: emit_code(F_POP_MARK); break;
            case CLEANUP_POP_TO_MARK: emit_code(F_POP_TO_MARK); break;
            case CLEANUP_ESCAPE_CATCH: emit_code(F_ESCAPE_CATCH); break;
            }
        }
        if (s == target || !s->previous) break;
    }
    emit_pop_values(stack_depth - target->stack_depth);
    stack_depth = saved;
}

// Searches from the innermost scope outward, so the nearest of two equal names wins. Names are
// compared by pointer, not by text, and *found is set only when a scope is returned.
label_scope *scope_named(vesk_string *name, label_name **found) {
    for (label_scope *s = current_label_scope; s; s = s->previous)
        for (label_name *l = s->names; l; l = l->next)
            if (l->name == name) {
                *found = l;
                return s;
            }
    return nullptr;
}

// Null for a missing label as well as for a node that is not a string constant; the callers then
// treat the statement as unnamed.
vesk_string *label_text(const node_s *n) {
    return n && n->kind == F_CONSTANT && n->u.sval.type == T_STRING ? n->u.sval.u.string : nullptr;
}

// A named form goes to the nearest scope with that name, an unnamed one to the nearest scope that
// accepts it. The exit code has to come before the branch, because nothing after the branch runs
// on this path. No value is left, even after an error.
int emit_break_or_continue(node_s *n) {
    bool is_break = n->kind == F_BREAK;
    label_scope *target = nullptr;
    if (vesk_string *name = label_text(CAR(n))) {
        label_name *l = nullptr;
        target = scope_named(name, &l);
        if (!target) {
            my_yyerror("No surrounding statement labeled %S.", name);
            return 0;
        }
        // A negative continue label marks a scope that is not a loop, so it can be left by a named
        // break but not continued.
        if (!is_break && target->continue_label < 0) {
            my_yyerror("Cannot continue the non-loop statement on line %ld.", long(l->line));
            return 0;
        }
    } else {
        // An unnamed break passes over scopes whose break label was made on demand for a named
        // break, which break_label_used records; otherwise an earlier "break name" in a labelled
        // block would turn the block into a target for plain breaks. An unnamed continue passes
        // over every scope without a continue label.
        for (label_scope *s = current_label_scope; s && !target; s = s->previous)
            if (is_break ? s->break_label >= 0 && !s->break_label_used : s->continue_label >= 0) target = s;
        if (!target) {
            yyerror(is_break ? "Break outside loop or switch." : "Continue outside loop.");
            return 0;
        }
    }
    emit_exit_to(target);
    if (is_break) {
        // A labelled statement that is not a loop gets its break label only when the first break
        // to it is generated. The flag tells emit_labelled_statement that it must place the label.
        if (target->break_label < 0) {
            target->break_label_used = 1;
            target->break_label = alloc_label();
        }
        emit_branch_to_label(target->break_label);
    } else {
        emit_branch_to_label(target->continue_label);
    }
    return 0;
}

// The value is generated first, with GEN_DISCARD removed so that it stays on the stack. Then every
// enclosing scope is searched, and each open catch gets one F_ESCAPE_CATCH: a return inside two
// nested catches emits two, followed by catch_return instead of F_RETURN. The other kinds of
// cleanup emit nothing here.
int emit_return(node_s *n, int flags) {
    emit_node_code(CAR(n), flags & ~GEN_DISCARD);
    bool escaped = false;
    for (label_scope *s = current_label_scope; s; s = s->previous)
        for (cleanup_entry *e = s->cleanups; e; e = e->previous)
            if (e->action == CLEANUP_ESCAPE_CATCH) {
                emit_code(F_ESCAPE_CATCH);
                escaped = true;
            }
    emit_code(escaped ? catch_return : F_RETURN);
    return 0;
}

// Generates F_CATCH with the label after the whole construct, then the block, F_EXIT_CATCH and a
// branch to that same label. Both ways of arriving there are counted as leaving one value, the
// result of the catch.
int emit_catch(node_s *n) {
    int32_t after = alloc_label();
    emit_code_with_arg(F_CATCH, after);
    cleanup_entry escape;
    // Registered before the block's own scope is entered, so it belongs to the enclosing scope. A
    // break that ends just the block does not run it and goes through F_EXIT_CATCH, while a jump
    // to a scope farther out emits F_ESCAPE_CATCH.
    register_cleanup(&escape, CLEANUP_ESCAPE_CATCH, 0);
    emit_code(F_ENTRY);
    entered_scope scope;
    enter_label_scope(&scope);
    // Makes the block a target for a plain break, which ends the block normally.
    scope.scope->break_label = alloc_label();
    hidden_cases hidden;
    emit_discarded(CAR(n));
    place(scope.scope->break_label);
    emit_code(F_EXIT_CATCH);
    leave_label_scope(&scope);
    hidden.restore();
    emit_branch_to_label(after);
    // emit_code leaves stack_depth alone, so the catch's result is counted by hand.
    stack_depth++;
    emit_code(F_ENTRY);
    place(after);
    // The entry is a local variable linked into the scope's list and must be taken out before this
    // function returns.
    unlink_cleanup(&escape);
    return 1;
}

// Links the name into the scope while the statement is generated. Only the label that finds the
// scope without names sets up and places the break label, so several labels sharing one scope do
// not place it twice.
int emit_labelled_statement(node_s *n) {
    entered_scope scope;
    enter_label_scope(&scope);
    label_scope *s = scope.scope;
    vesk_string *name = label_text(CAR(n));
    bool first = !s->names;
    label_name own = {s->names, name, n->line_number};
    if (name) {
        // The lookup runs before the new name is linked, so it cannot find itself. A duplicate is
        // reported, and generation goes on so that later errors are found too.
        label_name *previous = nullptr;
        if (scope_named(name, &previous))
            my_yyerror("Duplicate nested labels, previous one on line %d.", int(previous->line));
        s->names = &own;
        if (first) s->break_label = n->kind == F_NORMAL_STMT_LABEL ? NO_LABEL : TAKEN_OVER_BY_LOOP;
    }
    emit_discarded(CDR(n));
    // Placed only when a break asked for it. A loop that took over the scope sets its own break
    // label without setting the flag, and places it itself.
    if (first && s->break_label_used) place(s->break_label);
    if (name) s->names = own.next;
    leave_label_scope(&scope);
    return 0;
}

// With both branches present, the two paths must meet with equally many values, so the longer one
// is cut to the shorter one's count. With one branch, its values are discarded and the result is
// 0.
int emit_question(node_s *n, int flags) {
    hidden_cases hidden;
    node_s *yes = CDR(n) ? CAR(CDR(n)) : nullptr;
    node_s *no = CDR(n) ? CDR(CDR(n)) : nullptr;
    int32_t otherwise = alloc_label();
    int values = 0;
    if (yes && no) {
        int32_t base = stack_depth;
        emit_conditional_jump(CAR(n), otherwise, 0, GEN_DISCARD);
        int32_t after_test = stack_depth;
        int r1 = emit_node_code(yes, flags);
        // Emitted with 0 because the other branch's count is not known yet. If yes leaves 1 value
        // and no leaves 0, the argument becomes 1; if yes leaves 0 and no leaves 1, the pop is
        // emitted in the second branch instead.
        int32_t pop_at = emit_code_with_arg(F_POP_N_ELEMS, 0);
        int32_t end = alloc_label();
        emit_code_with_arg(F_BRANCH, end);
        place(otherwise);
        // Only one branch runs, so the second starts from the depth the first one started from.
        stack_depth = after_test;
        int r2 = emit_node_code(no, flags);
        if (r2 > r1) emit_pop_values(r2 - r1);
        if (r1 > r2) set_instruction_arg(pop_at, r1 - r2);
        place(end);
        values = r1 < r2 ? r1 : r2;
        stack_depth = base + values;
    } else {
        emit_conditional_jump(CAR(n), otherwise, yes ? 0 : 1, GEN_DISCARD);
        emit_discarded(yes ? yes : no);
        place(otherwise);
    }
    hidden.restore();
    return values;
}

// When the result is wanted, the left value stays on the stack if the jump to end is taken and is
// gone otherwise, where the right operand pushes its own. Either way one value is there at end.
// When it is discarded, the left operand only decides whether the right one runs.
int emit_logical(node_s *n, int flags) {
    int when = n->kind == F_LOR;
    int32_t end = alloc_label();
    if (flags & GEN_DISCARD) {
        emit_conditional_jump(CAR(n), end, when, GEN_DISCARD);
        emit_discarded(CDR(n));
        place(end);
        return 0;
    }
    emit_conditional_jump(CAR(n), end, when, flags & ~GEN_DISCARD);
    code_single_value(CDR(n), flags, n->kind == F_LOR ? "||" : "&&");
    place(end);
    return 1;
}

// The labels of a loop, set on its scope.
struct loop_labels {
    // In the counted and foreach loops test lies at or after the loop instruction and is the first
    // jump's target; in emit_do_while and emit_for it is the top of the body, where a true
    // condition jumps back to.
    int32_t break_label, continue_label, test;
};

// To be called after the loop's state is pushed and its cleanup registered; otherwise the cleanup
// would belong to the loop's own scope and a break would pop the state a second time.
loop_labels start_loop(entered_scope *scope) {
    enter_label_scope(scope);
    loop_labels l = {alloc_label(), alloc_label(), alloc_label()};
    scope->scope->break_label = l.break_label;
    scope->scope->continue_label = l.continue_label;
    return l;
}

// Ends a loop whose state (count values) has its cleanup registered.
void end_loop_state(entered_scope *scope, cleanup_entry *state, int count) {
    leave_label_scope(scope);
    // The registered depth includes the state, so this first removes what lies above it. The break
    // label is already placed, so a normal end and a break share these pops.
    emit_pop_values(stack_depth - state->stack_depth);
    emit_pop_values(count);
    unlink_cleanup(state);
}

// CAR(n) leaves the three values of the state. The loop instruction, which is the node's own kind,
// is reached before the first round, so the body may run zero times; a continue lands on that same
// instruction.
int emit_counted_loop(node_s *n) {
    hidden_cases hidden;
    emit_node_code(CAR(n), 0);
    cleanup_entry state;
    register_cleanup(&state, CLEANUP_POP_VALUES, 3);
    entered_scope scope;
    loop_labels l = start_loop(&scope);
    emit_code_with_arg(F_BRANCH, l.test);
    int32_t body = emit_new_label(-1);
    emit_discarded(CDR(n));
    place(l.continue_label);
    place(l.test);
    emit_code_with_arg(n->kind, body);
    place(l.break_label);
    end_loop_state(&scope, &state, 3);
    hidden.restore();
    return 0;
}

// Keeps only the counter on the stack, with no label scope and no cleanup entry. A count
// expression that leaves no value generates no body at all.
int emit_times_loop(node_s *n) {
    hidden_cases hidden;
    int values = emit_node_code(CAR(n), 0);
    if (values > 0) {
        emit_pop_values(values - 1);
        int32_t test = alloc_label();
        emit_code_with_arg(F_BRANCH, test);
        int32_t body = emit_new_label(-1);
        emit_discarded(CDR(n));
        place(test);
        emit_code_with_arg(F_LOOP, body);
        // F_LOOP has used up the counter when it falls through, so no pop is emitted.
        stack_depth--;
    }
    hidden.restore();
    return 0;
}

int emit_do_while(node_s *n) {
    hidden_cases hidden;
    entered_scope scope;
    loop_labels l = start_loop(&scope);
    place(l.test);
    emit_discarded(CAR(n));
    // A continue goes to the condition, not to the top of the body.
    place(l.continue_label);
    emit_conditional_jump(CDR(n), l.test, 1, GEN_DISCARD);
    place(l.break_label);
    leave_label_scope(&scope);
    hidden.restore();
    return 0;
}

// The condition is generated twice: before the loop to skip it, and at the bottom to repeat it,
// which saves a branch in each round. A null condition counts as true, so the first test emits
// nothing and the second is a plain branch back. Without a body and step, only the condition
// repeats.
int emit_for(node_s *n) {
    hidden_cases hidden;
    entered_scope scope;
    loop_labels l = start_loop(&scope);
    node_s *pair = CDR(n);
    if (pair) {
        emit_conditional_jump(CAR(n), l.break_label, 0, GEN_DISCARD);
        place(l.test);
        emit_discarded(CAR(pair));
        place(l.continue_label);
        emit_discarded(CDR(pair));
    } else {
        place(l.test);
    }
    emit_conditional_jump(CAR(n), l.test, 1, GEN_DISCARD);
    place(l.break_label);
    leave_label_scope(&scope);
    hidden.restore();
    return 0;
}

// The start index of a foreach over a range open above: made 0 when it is
// negative.
void emit_foreach_start(node_s *start) {
    // A constant is settled now: -3 gives 0 and 5 gives 5. Otherwise the index is compared with 0
    // at run time and replaced when it is lower. The copy and the 0 are used up by the comparison,
    // so the net effect on the stack is one value in both cases.
    int32_t k;
    if (integer_constant(start, &k)) {
        if (k < 0)
            emit_code(F_CONST0);
        else
            emit_code_with_arg(F_NUMBER, k);
        stack_depth++;
        return;
    }
    code_single_value(start, GEN_NO_COPY, "index");
    emit_code(F_DUP);
    emit_code(F_CONST0);
    int32_t positive = emit_jump_to_label(F_BRANCH_WHEN_GE, -1);
    emit_code(F_POP_VALUE);
    emit_code(F_CONST0);
    place(positive);
}

// A foreach over base[i..] walks the base itself from i when the base is
// an array (a range of any other kind makes a new array: a string's
// characters, what an object's range operator answers).
bool foreach_over_open_range(const node_s *container) {
    // The answer is false when the base's type is unknown or not surely an array, or when the low
    // bound is not counted from the beginning; emit_foreach then generates the range as an
    // ordinary container.
    if (!container || container->kind != F_RANGE || !CDR(container)) return false;
    if (!CAR(container)->type || !type_is_subtype(CAR(container)->type, array_type_string)) return false;
    const node_s *low = CAR(CDR(container)), *high = CDR(CDR(container));
    return low && high && high->kind == F_RANGE_OPEN && low->kind == F_RANGE_FROM_BEG && CAR(low) &&
           node_may_be(CAR(low), int_type_string);
}

// The iterator form keeps 5 values: the iterator and two assignment targets of two slots each. The
// other form keeps 4: the container, one target of two slots and the index. The count must match
// what is pushed, as both the cleanup and the final pops rely on it.
int emit_foreach(node_s *n) {
    hidden_cases hidden;
    node_s *pair = CAR(n);
    node_s *container = pair ? CAR(pair) : nullptr;
    node_s *targets = pair ? CDR(pair) : nullptr;
    bool iterator_form = targets && targets->kind == F_COLON;
    int count = iterator_form ? 5 : 4;
    if (iterator_form) {
        emit_node_code(container, GEN_NO_COPY_TOP);
        emit_code(F_GET_ITERATOR);
        for (node_s *t : {CAR(targets), CDR(targets)}) {
            if (t) {
                emit_node_code(t, GEN_LVALUE);
            } else {
                // A target left out still takes its two slots, so that the state has the same
                // layout whichever targets are given.
                emit_code(F_CONST0);
                emit_code(F_CONST0);
                stack_depth += 2;
            }
        }
    } else if (foreach_over_open_range(container)) {
        emit_node_code(CAR(container), GEN_NO_COPY_TOP);
        emit_node_code(targets, GEN_LVALUE | GEN_NO_COPY);
        // The index i of base[i..] takes the place of the starting 0 used for an ordinary
        // container.
        emit_foreach_start(CAR(CAR(CDR(container))));
    } else {
        emit_node_code(pair, GEN_NO_COPY);
        emit_code(F_CONST0);
        stack_depth++;
    }
    cleanup_entry state;
    register_cleanup(&state, CLEANUP_POP_VALUES, count);
    entered_scope scope;
    loop_labels l = start_loop(&scope);
    if (iterator_form)
        emit_code_with_arg(F_FOREACH_START, l.test);
    else
        emit_code_with_arg(F_BRANCH, l.test);
    int32_t body = emit_new_label(-1);
    emit_discarded(CDR(n));
    place(l.continue_label);
    if (iterator_form) {
        emit_code_with_arg(F_FOREACH_LOOP, body);
        // F_FOREACH_START jumps to test, which lies past the loop here, and otherwise falls into
        // the body. In the other form the opening branch goes to F_FOREACH itself.
        place(l.break_label);
        place(l.test);
    } else {
        place(l.test);
        emit_code_with_arg(F_FOREACH, body);
        place(l.break_label);
    }
    end_loop_state(&scope, &state, count);
    hidden.restore();
    return 0;
}

// Case values in a switch body: nested switches, loops and conditional
// expressions are not entered.
int count_case_values(const node_s *n) {
    // This count fixes the size of the jump table before the body is generated, so it has to agree
    // with the number of values emit_case pushes. A closed range counts 2, a range with one open
    // end 1.
    if (!n || kind_holds_no_nodes(n->kind)) return 0;
    switch (n->kind) {
    case F_CASE: return 1;
    case F_CASE_RANGE: return (CAR(n) ? 1 : 0) + (CDR(n) ? 1 : 0);
    case F_SWITCH: case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP:
    case F_LOOP: case F_FOREACH: case F_DO: case F_FOR: case F_QUESTION:
        return 0;
    }
    return count_case_values(CAR(n)) + count_case_values(CDR(n));
}

// The value of one bound of a case, pushed on the value stack.
void push_case_bound(node_s *bound) {
    // Pushes exactly one value on every path, a 0 after an error, so that value_count matches the
    // stack. A type that cannot match is an error; one that only might match is a warning, and
    // only under strict types.
    if (!node_is_constant(bound)) {
        yyerror("Case label isn't constant.");
    } else if (bound->type && current_switch.value_type &&
               !type_is_subtype(bound->type, current_switch.value_type)) {
        if (!types_match(bound->type, current_switch.value_type))
            yytype_error("Type mismatch in case.", current_switch.value_type, bound->type, 0);
        else if (current_compilation && (current_compilation->pragmas & PRAGMA_STRICT_TYPES))
            yywarning("Type mismatch in case.");
    }
    if (Vesk_compiler->num_parse_error || bound->kind != F_CONSTANT) {
        if (!Vesk_compiler->num_parse_error) yyerror("Error in case label.");
        push_int(0);
        current_switch.value_count++;
        return;
    }
    push_svalue(&bound->u.sval);
    current_switch.value_count++;
    // The new value is at sp - 1 and the earlier ones lie below it; with value_count 3 it is
    // compared with sp - 2 and sp - 3.
    for (int32_t i = 2; i <= current_switch.value_count; i++)
        if (is_eq(Vesk_sp() - i, Vesk_sp() - 1)) yyerror("Duplicate case label.");
}

// Each value owns two table entries: its own label and the label for the gap up to the next value,
// -1 meaning default. The entries are filled in the order of the source and sorted later by
// emit_switch.
int emit_case(node_s *n) {
    switch_state &sw = current_switch;
    if (!sw.jump_table) {
        yyerror(n->kind == F_DEFAULT ? "Default outside switch." : "Case outside switch.");
        return 0;
    }
    int32_t label = emit_new_label(-1);
    if (n->kind == F_DEFAULT) {
        if (sw.default_label >= 0)
            yyerror("Duplicate switch default.");
        else
            sw.default_label = label;
        return 0;
    }
    node_s *low = CAR(n);
    node_s *high = n->kind == F_CASE_RANGE ? CDR(n) : nullptr;
    if (low) push_case_bound(low);
    if (high) push_case_bound(high);
    if (n->kind == F_CASE || (low && high)) {
        sw.jump_table[sw.index] = label;
        sw.jump_table[sw.index + 1] = -1;
        sw.index += 2;
        // For 3..7 as the first case, entries 2 and 4 are the labels of 3 and 7, entry 3 is the
        // gap between them and also gets the label, and entry 5 stays -1. The index moves from 2
        // to 6.
        if (low && high) {
            sw.jump_table[sw.index - 1] = label;
            sw.jump_table[sw.index] = label;
            sw.jump_table[sw.index + 1] = -1;
            sw.index += 2;
        }
        return 0;
    }
    // An open end has no value of its own: its label covers everything below the smallest or above
    // the largest value, and emit_switch puts it at that end of the table.
    if (!low) sw.less_label = label;
    if (!high) sw.greater_label = label;
    sw.jump_table[sw.index] = label;
    sw.jump_table[sw.index + 1] = -1;
    sw.index += 2;
    return 0;
}

// Checks that no value lies inside a range: the case values in sorted order
// (order) and the jump table in case order.
void check_ranges(const INT_TYPE *order, int32_t v) {
    const int32_t *t = current_switch.jump_table;
    auto label_of = [&](INT_TYPE k) { return t[2 + 2 * k]; };
    auto between_of = [&](INT_TYPE k) { return t[3 + 2 * k]; };
    // An open range must reach the end of the sorted values. With ..5 and a separate case 3, the
    // smallest value is 3, whose label is not the range's, so it is an error.
    if (v > 0 && ((current_switch.less_label >= 0 && current_switch.less_label != label_of(order[0])) ||
                  (current_switch.greater_label >= 0 &&
                   current_switch.greater_label != label_of(order[v - 1])))) {
        yyerror("Case inside range.");
        return;
    }
    for (int32_t i = 0; i < v; i++) {
        INT_TYPE k = order[i];
        // A value starts a closed range when its label, its gap's label and the next value's label
        // in source order are the same. The test for v - 1 comes first, as the last value has no
        // next entry to read.
        if (k == v - 1 || label_of(k) != between_of(k) || label_of(k) != label_of(k + 1)) continue;
        // The two bounds must be neighbours in sorted order. For 1..5 and 3 the order is 0, 2, 1,
        // so 2 follows 0 where 1 is expected. A range written backwards fails as well.
        if (i + 1 >= v || order[i + 1] != k + 1) {
            yyerror("Case inside range.");
            return;
        }
        i++;
    }
}

int emit_switch(node_s *n) {
    // Switches nest, so the enclosing state is kept here and put back once this table is finished.
    switch_state saved = current_switch;
    entered_scope scope;
    enter_label_scope(&scope);
    int values = emit_node_code(CAR(n), 0);
    if (values == 0) {
        // Nothing to switch on: an error, and a value in its place so that
        // the rest of the body is still checked.
        yyerror("Void expression for switch");
        emit_code_with_arg(F_NUMBER, 0);
        stack_depth++;
    } else if (values != 1) {
        Vesk_fatal("Internal compiler error, time to panic\n");
    }
    vesk_type *value_type = CAR(n) && CAR(n)->type ? CAR(n)->type : mixed_type_string;
    scope.scope->break_label = alloc_label();
    // The pointer words come before the body in the code, so the values are counted ahead.
    // F_SWITCH and the pointers are emitted with 0 and filled in after the body.
    int32_t v = count_case_values(CDR(n));
    int32_t switch_at = emit_code_with_arg(F_SWITCH, 0);
    stack_depth--;
    emit_code_with_arg(F_ALIGN, 4);
    int32_t first_pointer = -1;
    for (int32_t i = 0; i < 2 * v + 1; i++) {
        int32_t at = emit_code_with_arg(F_POINTER, 0);
        if (i == 0) first_pointer = at;
    }
    emit_code(F_NOTREACHED);
    // Entry 0 is unused, entry 1 is for values below the smallest, then come the pairs of value
    // and gap. The last gap, entry 2v + 1, is for values above the largest.
    int32_t *table = static_cast<int32_t *>(dlmalloc(sizeof(int32_t) * size_t(2 * v + 2)));
    if (!table) Vesk_fatal("Out of memory.\n");
    for (int32_t i = 0; i < 2 * v + 2; i++) table[i] = -1;
    current_switch = {2, -1, -1, -1, 0, table, value_type};
    emit_discarded(CDR(n));

    int32_t count = current_switch.value_count;
    array *values_array = aggregate_array(count);
    push_array(values_array);
    // The table may only be sorted when as many values were pushed as were counted; otherwise the
    // order would not fit its entries.
    INT_TYPE *order = count == v ? get_switch_order(values_array) : nullptr;
    if (count != v) yyerror("Error in case label.");
    if (!Vesk_compiler->num_parse_error && order) check_ranges(order, v);
    if (order) {
        order_array(values_array, order);
        int32_t *pairs = static_cast<int32_t *>(dlmalloc(sizeof(int32_t) * size_t(2 * v + 2)));
        if (!pairs) Vesk_fatal("Out of memory.\n");
        // The label pairs follow their values into sorted order. For case 9 then case 4 the order
        // is 1, 0, so the pair at entries 4 and 5 moves to 2 and 3. A copy is needed because the
        // sources would be overwritten.
        for (int32_t i = 0; i < v; i++) {
            pairs[2 + 2 * i] = table[2 + 2 * order[i]];
            pairs[3 + 2 * i] = table[3 + 2 * order[i]];
        }
        for (int32_t i = 2; i < 2 * v + 2; i++) table[i] = pairs[i];
        dlfree(pairs);
        dlfree(order);
    }
    table[1] = current_switch.less_label;
    table[2 * v + 1] = current_switch.greater_label;
    // Without a default, unmatched values go to the end of the body.
    if (current_switch.default_label < 0) current_switch.default_label = emit_new_label(-1);
    for (int32_t i = 1; i <= 2 * v + 1; i++) {
        if (table[i] < 0) table[i] = current_switch.default_label;
        // Table entry i belongs to pointer word i - 1, since entry 0 has no word.
        set_instruction_arg(first_pointer + i - 1, table[i]);
    }
    // The sorted array is still on top of the stack here; it becomes a program constant whose
    // index is the argument of F_SWITCH.
    set_instruction_arg(switch_at, intern_program_constant(Vesk_sp() - 1, 1));
    pop_stack();
    dlfree(table);
    current_switch = saved;
    place(scope.scope->break_label);
    leave_label_scope(&scope);
    return 0;
}
} // namespace

// Jumps to label when the truth of n equals when_true and falls through otherwise; a label of -1
// is replaced by a new one, which is returned. Without GEN_DISCARD the value stays on the stack
// when the jump is taken. A null n counts as true and is accepted only with GEN_DISCARD.
int32_t emit_conditional_jump(node_s *n, int32_t label, int when_true, int flags) {
    if (label == -1) label = alloc_label();
    bool popping = flags & GEN_DISCARD;
    for (;;) {
        if (popping && (!n || (n->kind == F_CONSTANT && node_is_constant(n)))) {
            bool truth = !n || svalue_is_true(&n->u.sval);
            if (truth == bool(when_true)) emit_branch_to_label(label);
            return label;
        }
        if (n->kind == F_LAND || n->kind == F_LOR) {
            // To jump when a || b is false, a true a must skip the test of b, so a is tested the
            // opposite way towards skip. GEN_DISCARD is added there because the path through skip
            // falls through and must leave no value. In the other cases either operand alone can
            // decide the jump, so both go to label.
            if ((!when_true && n->kind == F_LOR) || (when_true && n->kind == F_LAND)) {
                int32_t skip = alloc_label();
                emit_conditional_jump(CAR(n), skip, !when_true, flags | GEN_DISCARD);
                emit_conditional_jump(CDR(n), label, when_true, flags);
                emit_label(skip);
            } else {
                emit_conditional_jump(CAR(n), label, when_true, flags);
                emit_conditional_jump(CDR(n), label, when_true, flags);
            }
            return label;
        }
        // The operand is tested with the opposite sense and no negation is emitted. This works
        // only when the value is dropped; a kept value would be the operand's, not the negated
        // one.
        if (popping && is_negation(n)) {
            when_true = !when_true;
            flags |= GEN_NO_COPY;
            n = CDR(n);
            continue;
        }
        break;
    }
    code_single_value(n, flags | GEN_NO_COPY, "condition");
    if (popping)
        emit_code_with_arg(when_true ? F_BRANCH_WHEN_NON_ZERO : F_BRANCH_WHEN_ZERO, label);
    else
        emit_code_with_arg(when_true ? F_LOR : F_LAND, label);
    // Counts the path that falls through, where the tested value is gone in both forms.
    stack_depth--;
    return label;
}

// Returns the number of values the code leaves on the stack, or -1 for a node of another kind,
// which the caller can tell from a statement that leaves 0.
int emit_control_code(node_s *n, int flags) {
    switch (n->kind) {
    case F_QUESTION: return emit_question(n, flags);
    case F_LAND: case F_LOR: return emit_logical(n, flags);
    case F_INC_LOOP: case F_DEC_LOOP: case F_INC_NEQ_LOOP: case F_DEC_NEQ_LOOP: return emit_counted_loop(n);
    case F_LOOP: return emit_times_loop(n);
    case F_DO: return emit_do_while(n);
    case F_FOR: return emit_for(n);
    case F_FOREACH: return emit_foreach(n);
    case F_BREAK: case F_CONTINUE: return emit_break_or_continue(n);
    case F_RETURN: return emit_return(n, flags);
    case F_CATCH: return emit_catch(n);
    case F_NORMAL_STMT_LABEL: case F_CUSTOM_STMT_LABEL: return emit_labelled_statement(n);
    case F_SWITCH: return emit_switch(n);
    case F_CASE: case F_CASE_RANGE: case F_DEFAULT: return emit_case(n);
    }
    return -1;
}
