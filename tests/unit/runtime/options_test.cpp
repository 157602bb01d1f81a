// The option loop, the debug and run-time option setters and the -q
// countdown.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "preprocessor/cpp.h"
#include "runtime/evaluator_callbacks.h"
#include "support/interpreter_support.h"
#include "runtime/options.h"
#include "values/mapping.h"

namespace {

struct option_state {
    int stack_size = 100000, thread_stack = 1048576, debug = 0, runtime = 0, d = 0;
    int a = 0, l = 0, p = 0, trace = 0, gc_trace = 0, countdown = 0;
};

void reset_options() {
    Vesk_stack_size = 100000;
    thread_stack_size = 1048576;
    debug_options = runtime_options = d_flag = a_flag = l_flag = p_flag = 0;
    default_t_flag = gc_trace_level = 0;
    Vesk_interpreter_pointer->trace_level = 0;
    exit_countdown = 0;
    free_callback_list(&evaluator_callbacks);
}

option_state read(std::vector<std::string> words) {
    reset_options();
    words.insert(words.begin(), "vesk");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    read_options(int(argv.size()), argv.data());
    option_state s;
    s.stack_size = Vesk_stack_size;
    s.thread_stack = thread_stack_size;
    s.debug = debug_options;
    s.runtime = runtime_options;
    s.d = d_flag;
    s.a = a_flag;
    s.l = l_flag;
    s.p = p_flag;
    s.trace = default_t_flag;
    s.gc_trace = gc_trace_level;
    s.countdown = exit_countdown;
    return s;
}

class OptionsTest : public InterpreterTest {
protected:
    void TearDown() override {
        reset_options();
        InterpreterTest::TearDown();
    }
};

TEST_F(OptionsTest, LettersStackWithinAWord) {
    option_state s = read({"-dpt"});
    EXPECT_EQ(s.debug, DEBUG_NO_PEEPHOLE | DEBUG_NO_TAIL_RECURSION);
    EXPECT_EQ(s.d, 0);

    s = read({"-tg2"});
    EXPECT_EQ(s.gc_trace, 1);
    EXPECT_EQ(s.trace, 2);

    s = read({"-t", "-tt"});
    EXPECT_EQ(s.trace, 3);

    // -d2p: the level, then p as the option letter p.
    s = read({"-d2p"});
    EXPECT_EQ(s.d, 2);
    EXPECT_EQ(s.p, 1);
    EXPECT_EQ(s.debug, DEBUG_CHECKING_MUTEXES); // any debug level sets it

    // Digits after d letters end them too.
    s = read({"-dp3a"});
    EXPECT_EQ(s.debug, DEBUG_NO_PEEPHOLE | DEBUG_CHECKING_MUTEXES);
    EXPECT_EQ(s.d, 3);
    EXPECT_EQ(s.a, 1);

    s = read({"-rTtl4"});
    EXPECT_EQ(s.runtime, RUNTIME_CHECK_TYPES | RUNTIME_STRICT_TYPES);
    EXPECT_EQ(s.l, 4);
}

TEST_F(OptionsTest, ADAloneRaisesTheDebugLevel) {
    option_state s = read({"-d"});
    EXPECT_EQ(s.d, 1);
    EXPECT_EQ(s.debug, DEBUG_CHECKING_MUTEXES);
    // A letter after the d: no level.
    s = read({"-dL"});
    EXPECT_EQ(s.d, 0);
    EXPECT_EQ(s.debug, DEBUG_KEEP_CRITICAL_ERRORS);
    // c ends the d letters and is then an unknown letter.
    s = read({"-dcp"});
    EXPECT_EQ(s.p, 0);
}

TEST_F(OptionsTest, ValuesComeFromTheWordOrTheNextOne) {
    EXPECT_EQ(read({"-s", "0x100"}).stack_size, 256);
    EXPECT_EQ(read({"-s300p"}).p, 0); // the rest of the word is ignored
    // A size beyond the integer range is the largest one, not a wrapped one.
    EXPECT_EQ(read({"-s", "0x100000100"}).stack_size, INT_MAX);
    EXPECT_EQ(read({"-ss", "1"}).thread_stack, 1);
    option_state s = read({"-ss64p"});
    EXPECT_EQ(s.thread_stack, 64);
    EXPECT_EQ(s.p, 1); // reading goes on behind the digits
    EXPECT_EQ(read({"-q", "2", "-q3"}).countdown, 5);
    EXPECT_EQ(read({"-q", "0"}).countdown, 0);
    // The m of -rtm takes the next word, which is therefore no option.
    s = read({"-rtm", "-dp", "-ds"});
    EXPECT_EQ(s.runtime, RUNTIME_CHECK_TYPES);
    EXPECT_EQ(s.debug, DEBUG_OPTION_S);
    // -D takes the rest of its word.
    EXPECT_EQ(read({"-Dp"}).p, 0);
}

// Counts that repeated letters and words add up stop at the integer limits.
TEST_F(OptionsTest, SumsSaturate) {
    const struct {
        std::vector<std::string> words;
        int option_state::*count;
        int expected;
    } cases[] = {
        {{"-d2147483647", "-d1"}, &option_state::d, INT_MAX},
        {{"-d2147483647", "-d"}, &option_state::d, INT_MAX},
        {{"-d99999999999", "-d5"}, &option_state::d, INT_MAX},
        {{"-t2147483647", "-t1"}, &option_state::trace, INT_MAX},
        {{"-t2147483647t"}, &option_state::trace, INT_MAX},
        {{"-t2147483647", "-t"}, &option_state::trace, INT_MAX},
        {{"-a2147483647", "-a"}, &option_state::a, INT_MAX},
        {{"-l2147483647", "-l2"}, &option_state::l, INT_MAX},
        {{"-p2147483647", "-p"}, &option_state::p, INT_MAX},
        {{"-q2147483647", "-q1"}, &option_state::countdown, INT_MAX},
        {{"-q-2147483648", "-q-1"}, &option_state::countdown, INT_MIN},
    };
    for (const auto &c : cases) {
        option_state s = read(c.words);
        EXPECT_EQ(s.*c.count, c.expected) << ::testing::PrintToString(c.words);
    }
}

// The rest of a -D word is a predefine: the name before the first '=' and
// the value after it, " 1 " without '='; an empty -D names nothing.
TEST_F(OptionsTest, DefinesBecomeTheInitialPredefines) {
    option_state s = read({"-DFOO=a=b", "-DONE", "-D", "-DEMPTY=", "-s", "300"});
    EXPECT_EQ(s.stack_size, 300);
    f__take_over_initial_predefines(0);
    svalue *result = Vesk_sp() - 1;
    ASSERT_EQ(result->type, T_MAPPING);
    mapping *m = result->u.mapping;
    EXPECT_EQ(m->data->size, 3);
    const std::pair<const char *, const char *> expected[] = {{"FOO", "a=b"}, {"ONE", " 1 "}, {"EMPTY", ""}};
    for (auto [name, value] : expected) {
        SCOPED_TRACE(name);
        svalue *v = simple_mapping_string_lookup(m, name);
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(v->type, T_STRING);
        EXPECT_EQ(std::string(v->u.string->str, size_t(v->u.string->len)), value);
    }
    pop_stack();
}

TEST_F(OptionsTest, ReadingStopsAtTheFirstWordWithoutADash) {
    option_state s = read({"-p", "script.vesk", "-p", "-m"});
    EXPECT_EQ(s.p, 1);
    // An unknown letter ignores the rest of its word only.
    s = read({"-xp", "-ps", "-p"});
    EXPECT_EQ(s.p, 1);
}

TEST_F(OptionsTest, MissingValuesAndSmallStacksEndTheProcess) {
    const struct {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"-m"}, "^Missing argument to -m\n$"},
        {{"-p", "-q"}, "^Missing argument to -q\n$"},
        {{"-s"}, "^Missing argument to -s\n$"},
        {{"-ss"}, "^Missing argument to -ss\n$"},
        {{"-s", "255"}, "^Stack size must at least be 256.\n$"},
        {{"-s-1"}, "^Stack size must at least be 256.\n$"},
    };
    for (const auto &c : cases) EXPECT_EXIT(read(c.words), ::testing::ExitedWithCode(1), c.message);
}

TEST_F(OptionsTest, SettersReplaceTheMaskedBits) {
    reset_options();
    EXPECT_EQ(set_debug_option(0x6, 0x7), 0x6);
    EXPECT_EQ(set_debug_option(0x1, 0x3), 0x5);
    EXPECT_EQ(set_debug_option(0, 0), 0x5);
    EXPECT_EQ(set_runtime_option(RUNTIME_STRICT_TYPES, ~0), RUNTIME_STRICT_TYPES);
}

// Runs the evaluator callbacks once: true when the run ended the process
// (a throw of severity THROW_EXIT with the code 0).
bool run_ends_process() {
    bool ended = throws([] { low_call_callback(&evaluator_callbacks, nullptr); }, THROW_EXIT);
    if (!ended) return false;
    EXPECT_EQ(throw_severity, THROW_EXIT);
    EXPECT_EQ(throw_value.type, T_INT);
    EXPECT_EQ(throw_value.u.integer, 0);
    drop_throw();
    return true;
}

TEST_F(OptionsTest, TheCountdownEndsTheProcessOnTheRunAfterTheCount) {
    read({"-q", "3"});
    for (int i = 0; i < 3; i++) EXPECT_FALSE(run_ends_process()) << "run " << i + 1;
    EXPECT_TRUE(run_ends_process());
}

TEST_F(OptionsTest, ANegativeCountNeverEndsTheProcess) {
    read({"-q-2"});
    exit_countdown = INT_MIN;
    for (int i = 0; i < 3; i++) EXPECT_FALSE(run_ends_process());
    EXPECT_EQ(exit_countdown, INT_MIN);
}

} // namespace
