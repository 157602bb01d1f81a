/*
 * Turns a failed fit between two programs into readable reasons by walking one program's
 * identifiers, looking their names up in the other and comparing the types. One walk finds types
 * with no common value, another tests a program against an interface, and both exist as a
 * diagnostic with positions and as text for a string builder. The two entry points that start from
 * types redo the subtype check to learn which programs failed, then choose the walk. Guards keyed
 * by operation, thread and pair stop the recursion that programs referring to each other would
 * cause.
 */
#include "compiler/program_explanations.h"

#include <algorithm>

#include "compiler/compiler_messages.h"
#include "program/line_numbers.h"
#include "program/program.h"
#include "program/program_ids.h"
#include "program/program_lookup.h"
#include "runtime/interpret.h"
#include "types/program_mismatch.h"
#include "types/subtype.h"
#include "types/type_match.h"
#include "values/cyclic.h"
#include "strings/format.h"
#include "strings/stralloc.h"

namespace {
// The guards' operations: one per explanation.
const char explain_incompatible_operation = 0;
const char explain_not_implementing_operation = 0;
const char describe_incompatible_operation = 0;
const char describe_not_implementing_operation = 0;
const char explain_mismatch_operation = 0;
const char describe_mismatch_operation = 0;

// The string is made on the first call and its reference kept from then on. Shared strings with
// equal text are one object, so is_considered can compare names by pointer.
vesk_string *init_name() {
    static vesk_string *name = make_shared_string("__INIT");
    return name;
}

// The flags belong to the reference, not the identifier, so one identifier can count through one
// reference and be skipped through another.
bool is_considered(const program *p, int ref) {
    if (p->identifier_references[ref].id_flags & (ID_PROTECTED | ID_HIDDEN | ID_VARIANT)) return false;
    return ID_FROM_INT(p, ref)->name != init_name();
}

// A file (counted) and line.
struct position {
    vesk_string *file;
    INT_TYPE line;
};

position program_position(program *p) {
    position at;
    at.file = get_program_line(p, &at.line);
    return at;
}

// Where reference ref of p is declared, else where p begins.
position identifier_position(program *p, int ref) {
    position at;
    // The file from get_identifier_line is borrowed, so a reference is added below, while the one
    // from program_position already carries its own. Either way the caller owns one reference and
    // has to free it.
    at.file = get_identifier_line(p, ref, &at.line);
    if (!at.file) return program_position(p);
    add_ref(at.file);
    return at;
}

// The svalue borrows p without adding a reference, so it must not be freed and must not outlive p.
svalue program_value(program *p) { return svalue{T_PROGRAM, 0, {.program = p}}; }
svalue type_value(vesk_type *t) { return svalue{T_TYPE, 0, {.type = t}}; }

void push_program(program *p) {
    svalue v = program_value(p);
    push_svalue(&v);
}

// Runs explain under the guard keyed by the operation and the pair, unless
// that pair is already being explained.
template <class Explain>
void guarded(const char *operation, program *a, program *b, Explain explain) {
    // The key uses this function's own copies of a and b, so a swap of the caller's pair inside
    // explain does not disturb it. The record is unlinked whether or not explain ran.
    cyclic_record guard;
    if (!begin_cyclic(&guard, operation, current_thread_id(), a, b)) explain();
    unlink_cyclic(&guard);
}

// Calls found(ref in b, ref in a) for every considered identifier of b that
// a also has and whose type shares no value with a's, after making b the
// program with fewer references; a and b are updated to that order.
template <class Found>
void for_each_incompatible(program *&a, program *&b, Found found) {
    // The shorter list is walked and the longer one searched: 10 references in a and 3 in b stay
    // as they are, while 3 and 10 are swapped first. The callers' lambdas capture a and b by
    // reference, so they see the swap and i and j index the right programs.
    if (a->num_identifier_references < b->num_identifier_references) std::swap(a, b);
    for (int i = 0; i < b->num_identifier_references; i++) {
        if (!is_considered(b, i)) continue;
        identifier *theirs = ID_FROM_INT(b, i);
        int j = lookup_identifier_cached(theirs->name, a);
        if (j < 0) continue;
        identifier *mine = ID_FROM_INT(a, j);
        // The pair is passed over when both run-time types are zero; one nonzero side is enough
        // for the types to be compared.
        if (!mine->run_time_type && !theirs->run_time_type) continue;
        if (!types_match(mine->type, theirs->type)) found(i, j);
    }
}

// Runs explain(got program, expected program, question) for the pair of
// programs that makes got no subtype of expected, unless the pair of types
// is already being explained.
template <class Explain>
void with_mismatched_programs(const char *operation, vesk_type *expected, vesk_type *got,
                              Explain explain) {
    // type_is_subtype is run for the record it leaves as well as for its answer. Clearing the
    // record first keeps a mismatch from an earlier check from being taken as the reason for this
    // one.
    forget_program_mismatch();
    if (type_is_subtype(got, expected)) return;
    program_mismatch m;
    // No record means there is no pair of programs to blame, and an id without a program leaves
    // nothing to walk; both cases end silently.
    if (!recorded_program_mismatch(&m)) return;
    program *p = program_for_id(m.got_id), *q = program_for_id(m.expected_id);
    if (!p || !q) return;
    // Keyed by the types, this guard encloses the one that the explaining function sets for the
    // programs. It begins after the last early return, so the unlink below has a started record to
    // undo.
    cyclic_record guard;
    if (!begin_cyclic(&guard, operation, current_thread_id(), expected, got))
        explain(p, q, m.implements);
    unlink_cyclic(&guard);
}

// How a type found in the checked program fits the one the interface wants.
enum class fit { fits, not_strict, mismatch };

fit fit_of(vesk_type *wanted, vesk_type *got) {
    // The wanted type must be a subtype of the found one, not the reverse. Wanted int against
    // found int|string fits; wanted int|string against found int is not_strict, since int is
    // shared; wanted int against found string is a mismatch.
    if (type_is_subtype(wanted, got)) return fit::fits;
    return types_match(wanted, got) ? fit::not_strict : fit::mismatch;
}
} // namespace

extern "C" {

void explain_incompatible_programs(int severity, program *a, program *b) {
    guarded(&explain_incompatible_operation, a, b, [&] {
        for_each_incompatible(a, b, [&](int i, int j) {
            identifier *theirs = ID_FROM_INT(b, i);
            position got = identifier_position(b, i);
            position expected = identifier_position(a, j);
            // These three values fill %s, %O and %O in push order, and the 3 in the call is their
            // count. The name gets a reference of its own for its stack slot.
            push_string(add_ref(theirs->name));
            push_program(a);
            push_program(b);
            yytype_report(severity, expected.file, expected.line, ID_FROM_INT(a, j)->type, got.file,
                          got.line, theirs->type, 3,
                          "Identifier %s in %O is incompatible with the same in %O.");
            free_string(got.file);
            free_string(expected.file);
        });
    });
}

void describe_incompatible_programs(string_builder *s, program *a, program *b) {
    guarded(&describe_incompatible_operation, a, b, [&] {
        for_each_incompatible(a, b, [&](int i, int j) {
            // The %O arguments are passed as pointers to svalues, so the four values stay in
            // locals until the call is over.
            svalue pa = program_value(a), pb = program_value(b);
            svalue ta = type_value(ID_FROM_INT(a, j)->type), tb = type_value(ID_FROM_INT(b, i)->type);
            string_builder_sprintf(s,
                                   "Identifier %S in %O is incompatible with the same in %O.\n"
                                   "Expected: %O\nGot     : %O\n",
                                   ID_FROM_INT(b, i)->name, &pa, &pb, &ta, &tb);
        });
    });
}

void explain_not_implementing(int severity, program *a, program *b) {
    guarded(&explain_not_implementing_operation, a, b, [&] {
        for (int i = 0; i < b->num_identifier_references; i++) {
            if (!is_considered(b, i)) continue;
            identifier *wanted = ID_FROM_INT(b, i);
            int j = lookup_identifier_cached(wanted->name, a);
            // Both the missing and the ill-typed report point here, so the position is taken
            // before the lookup is judged. Its file is freed at the end of the iteration, also
            // when nothing was reported.
            position expected = identifier_position(b, i);
            if (j < 0) {
                if (!(b->identifier_references[i].id_flags & ID_OPTIONAL)) {
                    position here = program_position(a);
                    yytype_report(severity, expected.file, expected.line, wanted->type, here.file,
                                  here.line, nullptr, 0, "Missing identifier %S.", wanted->name);
                    free_string(here.file);
                }
            } else {
                identifier *got = ID_FROM_INT(a, j);
                fit f = fit_of(wanted->type, got->type);
                if (f != fit::fits) {
                    position here = identifier_position(a, j);
                    // std::min lowers an error to a warning but leaves a milder severity from the
                    // caller as it is.
                    if (f == fit::not_strict)
                        yytype_report(std::min(severity, int(REPORT_WARNING)), expected.file,
                                      expected.line, wanted->type, here.file, here.line, got->type, 0,
                                      "Type of identifier %S is not strictly compatible.", wanted->name);
                    else
                        yytype_report(severity, expected.file, expected.line, wanted->type, here.file,
                                      here.line, got->type, 0, "Type of identifier %S does not match.",
                                      wanted->name);
                    free_string(here.file);
                }
            }
            free_string(expected.file);
        }
    });
}

void describe_not_implementing(string_builder *s, program *a, program *b) {
    guarded(&describe_not_implementing_operation, a, b, [&] {
        for (int i = 0; i < b->num_identifier_references; i++) {
            if (!is_considered(b, i)) continue;
            identifier *wanted = ID_FROM_INT(b, i);
            svalue tw = type_value(wanted->type);
            int j = lookup_identifier_cached(wanted->name, a);
            if (j < 0) {
                if (!(b->identifier_references[i].id_flags & ID_OPTIONAL))
                    string_builder_sprintf(s, "Missing identifier %O %S.\n", &tw, wanted->name);
                // The text form takes no positions and so holds no file to free, which is why it
                // can leave the iteration early.
                continue;
            }
            identifier *got = ID_FROM_INT(a, j);
            fit f = fit_of(wanted->type, got->type);
            if (f == fit::fits) continue;
            svalue tg = type_value(got->type);
            if (f == fit::not_strict)
                string_builder_sprintf(s, "Type of identifier %S is not strictly compatible.\n",
                                       wanted->name);
            else
                string_builder_sprintf(s, "Type of identifier %S does not match.\n", wanted->name);
            string_builder_sprintf(s, "Expected: %O.\nGot     : %O.\n", &tw, &tg);
        }
    });
}

void explain_program_mismatch(int severity, vesk_type *expected, vesk_type *got) {
    with_mismatched_programs(&explain_mismatch_operation, expected, got,
                             [&](program *p, program *q, bool implements) {
                                 // The argument orders differ: the interface check takes the
                                 // program under test first, while the incompatibility report
                                 // takes the expected program first.
                                 if (implements)
                                     explain_not_implementing(severity, p, q);
                                 else
                                     explain_incompatible_programs(severity, q, p);
                             });
}

void describe_program_mismatch(string_builder *s, vesk_type *expected, vesk_type *got) {
    with_mismatched_programs(&describe_mismatch_operation, expected, got,
                             [&](program *p, program *q, bool implements) {
                                 // p is the got program and q the expected one, hence p, q for one
                                 // call and q, p for the other.
                                 if (implements)
                                     describe_not_implementing(s, p, q);
                                 else
                                     describe_incompatible_programs(s, q, p);
                             });
}
}
