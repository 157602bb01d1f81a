/*
 * Throws values through nested recovery points and checks what unwinding does to the cleanups,
 * stacks, frames and catch records on the way. A throw is described by the globals throw_value and
 * throw_severity; it passes points of too low a severity and lands on the first that takes it.
 * Tests set a point with SETJMP or through throws, raise inside it, inspect the globals and then
 * call drop_throw so that nothing is pending for the next step. Paths that end the process are run
 * in a child by the death tests.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/apply.h"
#include "values/cyclic.h"
#include "runtime/error.h"
#include "runtime/evaluator_callbacks.h"
#include "support/interpreter_support.h"
#include "threads/thread_state.h"
#include "threads/thread_table.h"
#include "threads/threads.h"

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;

namespace {
class Errors : public InterpreterTest {};

// Cleanups append their tag to this record of runs.
std::vector<int> cleanups_run;
// The tag is a small number carried in the pointer itself. It is converted back and not
// dereferenced.
void record_cleanup(void *tag) { cleanups_run.push_back(int(reinterpret_cast<intptr_t>(tag))); }
void *tag(int n) { return reinterpret_cast<void *>(intptr_t(n)); }

// Both globals must be filled before vesk_throw, which takes no arguments and works from them.
[[noreturn]] void throw_int(INT_TYPE value, int severity) {
    throw_value = int_value(value);
    throw_severity = severity;
    vesk_throw();
}

// Three nested recovery points of severities 40 (outermost), 20 and 10, each
// with one cleanup (tags 40, 20, 10); a throw of the given severity from the
// innermost. Returns the severity of the point it landed on.
int land_from_nested_points(int severity) {
    // Volatile keeps the value defined across the jumps: a plain local changed between setjmp and
    // longjmp would be indeterminate after landing. The -1 stays if no point is landed on.
    volatile int landed = -1;
    recovery_context outer, middle, inner;
    onerror_entry e40, e20, e10;
    if (SETJMP(outer)) {
        landed = THROW_EXIT;
    } else {
        // A point's severity is raised after SETJMP has set it up and before anything can throw.
        // The innermost point is left at its default, which takes THROW_ERROR but lets the higher
        // severities pass.
        outer.severity = THROW_EXIT;
        set_onerror(&e40, record_cleanup, tag(40));
        if (SETJMP(middle)) {
            landed = THROW_THREAD_EXIT;
        } else {
            middle.severity = THROW_THREAD_EXIT;
            set_onerror(&e20, record_cleanup, tag(20));
            if (SETJMP(inner)) {
                landed = THROW_ERROR;
            } else {
                set_onerror(&e10, record_cleanup, tag(10));
                throw_int(7, severity);
            }
            UNSETJMP(inner);
            // After landing on the inner point the throw has run the 10 cleanup, but those of the
            // points further out are still registered. They must be removed by hand, newest first
            // and each before its own point goes: for THROW_ERROR that is e20 here and e40 below.
            // After a landing on the middle point e20 has already run, so just e40 is left.
            if (landed == THROW_ERROR) unset_onerror(&e20);
        }
        UNSETJMP(middle);
        if (landed == THROW_THREAD_EXIT || landed == THROW_ERROR) unset_onerror(&e40);
    }
    UNSETJMP(outer);
    return landed;
}
} // namespace

TEST_F(Errors, ThrowLandsOnTheInnermostPointThatTakesItsSeverity) {
    struct {
        int severity, lands_on;
        std::vector<int> cleanups;
    } rows[] = {
        {THROW_THROW, THROW_ERROR, {10}},
        {THROW_ERROR, THROW_ERROR, {10}},
        {THROW_THREAD_EXIT, THROW_THREAD_EXIT, {10, 20}},
        {30, THROW_EXIT, {10, 20, 40}},
        {THROW_EXIT, THROW_EXIT, {10, 20, 40}},
    };
    // A severity between two points goes to the outer one: 30 is above 20, so it passes the inner
    // and middle points, runs all three cleanups and lands on 40. It is still reported as 30
    // afterwards, since landing does not change throw_severity to that of the point.
    for (auto &row : rows) {
        SCOPED_TRACE(row.severity);
        cleanups_run.clear();
        EXPECT_EQ(land_from_nested_points(row.severity), row.lands_on);
        EXPECT_EQ(cleanups_run, row.cleanups);
        EXPECT_EQ(throw_value.type, T_INT);
        EXPECT_EQ(throw_value.u.integer, 7);
        EXPECT_EQ(throw_severity, row.severity);
        drop_throw();
    }
}

TEST_F(Errors, CleanupsRunNewestFirstWithNoThrowInProgress) {
    // Static because a lambda used as a cleanup must convert to a plain function pointer, so it
    // can capture nothing.
    static std::vector<int> seen_throw_types;
    cleanups_run.clear();
    seen_throw_types.clear();
    onerror_entry a, b, c;
    EXPECT_TRUE(throws([&] {
        set_onerror(&a, record_cleanup, tag(1));
        set_onerror(&b, [](void *) { seen_throw_types.push_back(throw_value.type); }, nullptr);
        set_onerror(&c, record_cleanup, tag(3));
        throw_int(1, THROW_ERROR);
    }));
    EXPECT_EQ(cleanups_run, (std::vector<int>{3, 1}));
    // While a cleanup runs the thrown value is set aside, so the cleanup sees T_FREE and could
    // raise an error of its own. The value is back in throw_value by the time of landing.
    EXPECT_EQ(seen_throw_types, std::vector<int>{T_FREE});
    drop_throw();
}

TEST_F(Errors, UnsetCleanupsDoNotRun) {
    cleanups_run.clear();
    onerror_entry a, b;
    EXPECT_TRUE(throws([&] {
        set_onerror(&a, record_cleanup, tag(1));
        set_onerror(&b, record_cleanup, tag(2));
        // Unregistering must go newest first, so b has to be the one removed while a stays to be
        // run by the throw.
        unset_onerror(&b);
        throw_int(1, THROW_ERROR);
    }));
    EXPECT_EQ(cleanups_run, std::vector<int>{1});
    drop_throw();

    cleanups_run.clear();
    EXPECT_FALSE(throws([&] {
        set_onerror(&a, record_cleanup, tag(5));
        // Runs the cleanup with its stored argument at once and unregisters it, with no throw
        // involved. The entry can be used again here because the earlier throw has already taken
        // it off.
        call_and_unset_onerror(&a);
    }));
    EXPECT_EQ(cleanups_run, std::vector<int>{5});
}

// A cleanup that raises and catches its own error while an exit passes.
static void cleanup_that_catches(void *) {
    // The inner error needs a point of its own, or it would escape from the cleanup. It must also
    // be dropped before returning, so that the exit in progress can go on with its own value.
    recovery_context r;
    if (SETJMP(r)) {
        EXPECT_EQ(throw_value.u.integer, 99);
        EXPECT_EQ(throw_severity, THROW_ERROR);
        drop_throw();
    } else {
        throw_int(99, THROW_ERROR);
    }
    UNSETJMP(r);
}

TEST_F(Errors, ACleanupThatThrowsAndCatchesLeavesTheOuterThrowIntact) {
    cleanups_run.clear();
    onerror_entry first, second, third;
    // The exit starts at the innermost level. There second runs first and swallows its 99 without
    // leaving a tag, then first records 1; at the next level third records 3. The results of the
    // two inner throws calls are ignored, because the exit does not return through them.
    EXPECT_TRUE(throws(
        [&] {
            throws([&] {
                set_onerror(&third, record_cleanup, tag(3));
                throws([&] {
                    set_onerror(&first, record_cleanup, tag(1));
                    set_onerror(&second, cleanup_that_catches, nullptr);
                    throw_int(5, THROW_EXIT);
                });
            });
        },
        THROW_EXIT));
    // The exit passed both error points, running their cleanups (one of them
    // catching its own error), and landed on the outer point as an exit.
    EXPECT_EQ(cleanups_run, (std::vector<int>{1, 3}));
    EXPECT_EQ(throw_value.type, T_INT);
    EXPECT_EQ(throw_value.u.integer, 5);
    EXPECT_EQ(throw_severity, THROW_EXIT);
    drop_throw();
}

TEST_F(Errors, TheLandingPointSeesTheStacksRestored) {
    // The unusual text keeps the string from being shared with any other holder, which the count
    // checked below relies on. Pushing hands the first reference to the stack and add_ref adds one
    // for the test, so the count falls from 2 to 1 when unwinding pops the slot.
    vesk_string *s = make_shared_string("a string held by the stack only for this test");
    push_mark();
    push_int(1);
    vesk_frame *outer_frame = Vesk_interpreter_pointer->frame_pointer;
    EXPECT_TRUE(throws([&] {
        push_string(s);
        add_ref(s);
        push_mark();
        push_mark();
        // A minimal frame with no object or program is enough to be unwound. It is linked on top
        // of the old one, so landing has to walk back to outer_frame, just as it must discard the
        // two extra marks and both values.
        vesk_frame *f = alloc_vesk_frame();
        f->locals = f->expendible = Vesk_sp();
        f->current_object = nullptr;
        f->current_program = nullptr;
        f->next = Vesk_interpreter_pointer->frame_pointer;
        Vesk_interpreter_pointer->frame_pointer = f;
        push_int(3);
        throw_int(0, THROW_ERROR);
    }));
    EXPECT_EQ(vesk_stack_depth(), 1);
    EXPECT_EQ(Vesk_interpreter_pointer->mark_stack_pointer - Vesk_interpreter_pointer->mark_stack, 1);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, outer_frame);
    EXPECT_EQ(s->refs, 1); // the stack's reference was released
    free_string(s);
    drop_throw();
    // The surviving mark was set before the integer was pushed, so exactly one value lies above
    // it.
    EXPECT_EQ(pop_mark_count(), 1);
    pop_stack();
}

TEST_F(Errors, APointSetWithArgumentsExcludesThem) {
    push_int(1);
    push_int(2);
    push_int(3);
    recovery_context r;
    // The point is set at a depth of 3 with 2 arguments excluded, so landing cuts the stack to 3 -
    // 2 = 1, even though a fourth value was pushed before the throw.
    if (SETJMP_SP(r, 2)) {
        EXPECT_EQ(vesk_stack_depth(), 1);
        drop_throw();
    } else {
        push_int(4);
        throw_int(0, THROW_ERROR);
    }
    UNSETJMP(r);
    pop_stack();
}

TEST_F(Errors, CleanupsRunAfterTheFramesAboveThemArePopped) {
    static vesk_frame *frame_at_cleanup;
    vesk_frame *f = alloc_vesk_frame();
    f->locals = f->expendible = Vesk_sp();
    f->current_object = nullptr;
    f->current_program = nullptr;
    onerror_entry e;
    EXPECT_TRUE(throws([&] {
        // The cleanup is registered while f is the current frame, and another frame is then put on
        // top. The throw has to return to f before it runs the cleanup, and just afterwards to the
        // null frame that was current when the point was set.
        Vesk_interpreter_pointer->frame_pointer = f;
        set_onerror(&e, [](void *) { frame_at_cleanup = Vesk_interpreter_pointer->frame_pointer; },
                    nullptr);
        vesk_frame *inner = alloc_vesk_frame();
        *inner = *f;
        // The structure copy also brought over the reference count of f. The new frame needs a
        // count of its own for the unwinding to release it correctly.
        inner->refs = 1;
        inner->next = f;
        Vesk_interpreter_pointer->frame_pointer = inner;
        throw_int(0, THROW_ERROR);
    }));
    EXPECT_EQ(frame_at_cleanup, f);
    EXPECT_EQ(Vesk_interpreter_pointer->frame_pointer, nullptr);
    drop_throw();
}

TEST_F(Errors, AThrowPassingACatchReleasesItAndOneAimedAtItJumpsToTheCatchingLoop) {
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    size_t in_use_before, bytes;
    count_memory_in_catch_contexts(&in_use_before, &bytes);

    // A catch whose loop is this jump buffer receives an error.
    jmp_buf loop;
    // Builds by hand the state of a running catch. Initialising its recovery record makes that the
    // newest point, and linking it into catch_ctx lets a throw recognise it as a catch.
    catch_context *c = alloc_catch_context();
    init_recovery(&c->recovery, 0);
    c->prev = state->catch_ctx;
    state->catch_ctx = c;
    state->catching_eval_jmpbuf = &loop;
    // The first return is 0 and leads to the throw. As the newest point belongs to the catch, the
    // throw comes back here through catching_eval_jmpbuf and not through a buffer in the recovery
    // record.
    if (_setjmp(loop)) {
        EXPECT_EQ(state->recoveries, &c->recovery);
        EXPECT_EQ(throw_value.u.integer, 4);
        // Landing on a catch leaves it linked, so the receiver has to take it off both lists
        // before freeing it. An exit that passes a catch does this by itself, as the second half
        // shows.
        state->recoveries = c->recovery.previous;
        state->catch_ctx = c->prev;
        state->catching_eval_jmpbuf = nullptr;
        really_free_catch_context(c);
        drop_throw();
    } else {
        throw_int(4, THROW_ERROR);
    }

    // An exit passes a catch, which is unlinked and returned to the cache.
    EXPECT_TRUE(throws(
        [&] {
            catch_context *passed = alloc_catch_context();
            init_recovery(&passed->recovery, 0);
            passed->prev = state->catch_ctx;
            state->catch_ctx = passed;
            throw_int(0, THROW_EXIT);
        },
        THROW_EXIT));
    EXPECT_EQ(state->catch_ctx, nullptr);
    size_t in_use;
    count_memory_in_catch_contexts(&in_use, &bytes);
    // Equal counts show that neither the catch that was landed on nor the one that was passed is
    // still in use.
    EXPECT_EQ(in_use, in_use_before);
    drop_throw();
}

TEST_F(Errors, RecursionGuardsAreRemovedWhenAnErrorUnwindsPastThem) {
    // The address serves as the key of the operation; its value does not matter.
    static const int operation = 0;
    cyclic_record outer_guard, guard;
    EXPECT_TRUE(throws([&] {
        EXPECT_EQ(begin_cyclic(&outer_guard, &operation, current_thread_id(), this, nullptr),
                  nullptr);
        // The same operation, thread and object are already in progress, so the outer record is
        // found and returned in place of null. The throw then has to remove both records, which
        // live on this function's stack. The later begin_cyclic returns null because neither of
        // them is still linked.
        EXPECT_NE(begin_cyclic(&guard, &operation, current_thread_id(), this, nullptr), nullptr);
        throw_int(0, THROW_ERROR);
    }));
    drop_throw();
    // Ended normally, a guard unregisters its cleanup again.
    EXPECT_FALSE(throws([&] {
        EXPECT_EQ(begin_cyclic(&guard, &operation, current_thread_id(), this, nullptr), nullptr);
        unlink_cyclic(&guard);
    }));
}

TEST_F(Errors, PlainErrorsThrowTheFormattedMessageWithABacktrace) {
    vesk_string *s = make_shared_string("text");
    svalue v = int_value(17);
    EXPECT_TRUE(throws([&] { Vesk_error("%d %s %S %O.\n", 42, "plain", s, &v); }));
    EXPECT_EQ(thrown_message(), "42 plain text 17.\n");
    EXPECT_EQ(throw_severity, THROW_ERROR);
    // No frame is running, so the backtrace is present but empty.
    EXPECT_EQ(thrown_backtrace()->size, 0);
    drop_throw();
    free_string(s);

    // This raiser takes a finished message and does no formatting, so the %d comes out unchanged.
    EXPECT_TRUE(throws([] { low_error("Low %d.\n"); }));
    EXPECT_EQ(thrown_message(), "Low %d.\n");
    drop_throw();
}

TEST_F(Errors, MakeErrorPushesTheErrorWithoutThrowing) {
    // No recovery point is set in this test, so a throw would end the process. The error array is
    // left on the stack instead, with the message at index 0 and the backtrace at index 1.
    make_error("Made %d.\n", 3);
    ASSERT_EQ(vesk_stack_depth(), 1);
    array *error = Vesk_sp()[-1].u.array;
    ASSERT_EQ(error->size, 2);
    EXPECT_EQ(text_of(error->item[0].u.string), "Made 3.\n");
    EXPECT_EQ(error->item[1].type, T_ARRAY);
    pop_stack();
    push_error("Pushed.\n");
    EXPECT_EQ(text_of(Vesk_sp()[-1].u.array->item[0].u.string), "Pushed.\n");
    pop_stack();
}

// Taking the interpreter lock back restarts the running thread's quantum
// (while the quantum is on), which shows that a raiser went through it. The
// raiser finds the thread's state in the thread table by the thread's id.
TEST_F(Errors, EveryPlainRaiserTakesTheInterpreterLockBack) {
    // A static initialiser runs once in the process, so repeating the test does not set up the
    // table again.
    static const bool table_ready = (init_thread_table(), true);
    ASSERT_TRUE(table_ready);
    thread_state ts{};
    ts.state.owning_thread = &ts;
    ts.id = gettid();
    thread_table_insert(&ts);
    Vesk_interpreter_pointer->owning_thread = &ts;
    INT64 saved_quanta = thread_quanta;
    thread_quanta = 1;
    constexpr INT64 untouched = 12345;
    // The sentinel is put in interval_start before each raise; if it has changed afterwards, the
    // quantum was restarted and the lock was retaken. The parameter is a plain function pointer,
    // so the raisers passed in cannot capture.
    auto retakes = [&](void (*raise)()) {
        ts.interval_start = untouched;
        EXPECT_TRUE(throws(raise));
        drop_throw();
        return ts.interval_start != untouched;
    };
    EXPECT_TRUE(retakes([] { low_error("Low.\n"); }));
    EXPECT_TRUE(retakes([] { Vesk_error("Plain.\n"); }));
    // The thread state is a local of this test. It has to leave both the interpreter and the table
    // before it goes out of scope, or they would be left with a dangling pointer.
    thread_quanta = saved_quanta;
    Vesk_interpreter_pointer->owning_thread = nullptr;
    thread_table_delete(&ts);
}

TEST_F(Errors, FatalOnErrorLetsAnExitPass) {
    onerror_entry e;
    EXPECT_TRUE(throws(
        [&] {
            throws([&] {
                // The guard turns an error into the end of the process, but an exit runs it
                // without effect and goes on to the outer point. The death test below has the
                // opposite case with the same cleanup.
                set_onerror(&e, fatal_on_error, const_cast<char *>("Fatal here!"));
                throw_int(0, THROW_EXIT);
            });
        },
        THROW_EXIT));
    drop_throw();
}

using ErrorsDeathTest = Errors;

TEST_F(ErrorsDeathTest, ProcessEndingPaths) {
    struct {
        const char *name;
        void (*run)();
        int exit_code;
        const char *output;
    } rows[] = {
        {"an error with no recovery point", [] { Vesk_error("Unformatted %d.\n", 5); }, 99,
         "^No error recovery context!\nUnformatted %d.\n$"},
        {"a throw that no point takes",
         [] {
             // The point keeps its default severity, which is too low for an exit. A point exists,
             // then, but none takes the throw, and the process ends with 250 and not with the 99
             // of an error that finds no point at all.
             recovery_context r;
             if (!SETJMP(r)) throw_int(0, THROW_EXIT);
         },
         250, "^No error recovery context.\nNo stack - no backtrace.\n$"},
        {"a fatal error", [] { Vesk_fatal("Broken %d.\n", 3); }, 250,
         "^error_test.cpp:[0-9]+: Fatal error:\nBroken 3.\nNo stack - no backtrace.\n$"},
        {"an error passing fatal_on_error",
         [] {
             onerror_entry e;
             recovery_context r;
             if (!SETJMP(r)) {
                 set_onerror(&e, fatal_on_error, const_cast<char *>("Fatal in cleanup!"));
                 Vesk_error("Escaping.\n");
             }
         },
         250, "^Fatal in cleanup!\n$"},
        {"an error raised while its message is built",
         [] {
             recovery_context r;
             // The field width of 3000000000 makes the formatter run out of memory while
             // Vesk_error is still building its message. That second error arrives inside the
             // first and is fatal, although r could have taken a single one.
             if (!SETJMP(r)) Vesk_error("%3000000000d", 1);
         },
         250,
         "^Recursive Vesk_error\\(\\) calls, original error: %3000000000d, new error: "
         "Out of memory"},
        {"cleanups unregistered out of order",
         [] {
             onerror_entry a, b;
             recovery_context r;
             if (!SETJMP(r)) {
                 set_onerror(&a, record_cleanup, nullptr);
                 set_onerror(&b, record_cleanup, nullptr);
                 // The newest registration is b, so removing a first breaks the last-in, first-out
                 // order that unregistering checks.
                 unset_onerror(&a);
             }
         },
         250, "Fatal error:\nCleanup unregistered out of order.\n"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets a child process of its own, so one that ends does not stop the loop.
        EXPECT_EXIT(row.run(), ExitedWithCode(row.exit_code), row.output);
    }
}

TEST_F(ErrorsDeathTest, VeskDebugMakesAFatalErrorTrap) {
    // The variable is set inside the child, so the parent's environment stays as it was. With it
    // the process dies of SIGILL, where other fatal errors here exit with 250.
    EXPECT_EXIT(
        {
            setenv("VESK_DEBUG", "1", 1);
            debug_fatal("Trapped.\n");
        },
        KilledBySignal(SIGILL), "^Trapped.\nNo stack - no backtrace.\n$");
}
