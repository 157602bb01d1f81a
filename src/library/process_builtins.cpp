/*
 * Connects script calls to process-wide state: the pending throw, the master object, the compiler
 * environment, libcrypt's buffer and the collector. The functions take their arguments from the
 * interpreter stack and most leave a result there, but exit leaves by a throw and _exit does not
 * return. Values needed later are copied out before the arguments are popped.
 */
#include "library/process_builtins.h"

#include <crypt.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fatal.h"
#include "compiler/compilation.h"
#include "gc/gc_run.h"
#include "main/master_loading.h"
#include "platform/port.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/object.h"
#include "program/program.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/errors.h"
#include "runtime/interpret.h"
#include "runtime/master.h"
#include "runtime/options.h"
#include "values/mapping.h"
#include "strings/stralloc.h"

namespace {

// Set by the first call of exit and never cleared.
std::atomic<bool> exit_called{false};

// The characters of traditional salts, one each.
constexpr char SALT_CHARACTERS[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The draw takes a byte modulo 64, so the table must have exactly that many characters. As 256 is
// a multiple of 64, each character stands for four byte values and none is favoured.
static_assert(sizeof SALT_CHARACTERS - 1 == 64);

// Hashing state of libcrypt; used under the interpreter lock.
crypt_data crypt_state;

// A two-character salt from the system's random source.
void draw_salt(char salt[3]) {
    unsigned char bytes[2];
    while (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes))
        if (errno != EINTR) Vesk_error("Failed to read random bytes for a salt (%d).\n", errno);
    // A byte of 200 gives index 8, which is '6'.
    for (int i = 0; i < 2; i++) salt[i] = SALT_CHARACTERS[bytes[i] % 64];
    salt[2] = 0;
}

} // namespace

extern "C" {

void f_exit(int args) {
    if (args < 1) wrong_number_of_args_error("exit", args, 1);
    svalue *a = Vesk_sp() - args;
    if (a->type != T_INT) bad_argument("exit", args, 1, "int");
    // The flag is set and read in one step, so two threads cannot both pass. It is set before
    // werror runs, so a nested exit raises an error, and after the argument checks, so a badly
    // typed call does not use up the one exit.
    if (exit_called.exchange(true)) Vesk_error("exit already called!\n");
    INT_TYPE code = a->u.integer;
    if (args > 1 && a[1].type == T_STRING) {
        svalue *werror = simple_mapping_string_lookup(get_builtin_constants(), "werror");
        if (werror) {
            svalue callee = *werror;
            // Holds the function for the length of the call, even if the constants mapping changes
            // meanwhile.
            add_ref_svalue(&callee);
            // Copies of the format and its values go on top, leaving the original arguments to be
            // popped below. The code itself is not passed.
            for (int i = 1; i < args; i++) push_svalue(&a[i]);
            apply_svalue(&callee, args - 1);
            pop_stack();
            free_svalue(&callee);
        } else {
            static const char message[] = "No efun::werror() at exit.\n";
            write_to_stderr(message, sizeof message - 1);
        }
    }
    pop_n_elems(args);
    // The old thrown value is released before it is overwritten. The code was saved earlier, as
    // its stack slot is gone by now.
    free_svalue(&throw_value);
    throw_value = {T_INT, 0, {.integer = code}};
    throw_severity = THROW_EXIT;
    vesk_throw();
}

void f__exit(int args) {
    INT_TYPE code;
    get_all_args("_exit", args, "%d", &code);
    _exit(int(code));
}

void f_master(int args) {
    pop_n_elems(args);
    object *master = get_master();
    if (!master) {
        push_undefined();
        return;
    }
    svalue v = {T_OBJECT, 0, {.object = master}};
    push_svalue(&v);
}

void f_replace_master(int args) {
    if (args < 1) wrong_number_of_args_error("replace_master", args, 1);
    svalue *a = Vesk_sp() - args;
    if (a->type != T_OBJECT) bad_argument("replace_master", args, 1, "object");
    if (!a->u.object->prog)
        bad_arg_error("replace_master", a, args, 1, "object", a, "Called with destructed object.\n");
    if (a->subtype)
        bad_arg_error("replace_master", a, args, 1, "object", a, "Subtyped master objects are not supported yet.\n");
    // The argument is still on the stack here, so the object stays referenced during the switch.
    replace_master_object(a->u.object);
    pop_n_elems(args);
}

void f_compile(int args) {
    object *environment = default_compiler_environment;
    if (!environment || !environment->prog) Vesk_error("compile() is not available.\n");
    vesk_string *name = make_shared_string("compile");
    int ref = find_reference_by_name(environment->prog, name);
    free_string(name);
    if (ref < 0) Vesk_error("compile() is not available.\n");
    // The argument count is not checked here: whatever was passed goes to the method, and its
    // result takes the arguments' place.
    mega_apply(APPLY_LOW, args, environment, ref);
}

void f_crypt(int args) {
    char *password;
    char *crypted = nullptr;
    get_all_args("crypt", args, "%s.%s", &password, &crypted);
    // Fewer than two characters cannot hold a traditional salt, so the answer is 0 without
    // hashing.
    if (crypted && std::strlen(crypted) < 2) {
        pop_n_elems(args);
        push_int(0);
        return;
    }
    char salt[3];
    if (!crypted) draw_salt(salt);
    errno = 0;
    // A stored hash begins with its own salt and settings, so passing it as the salt repeats the
    // original computation and a matching password gives the same text. The result lies in
    // crypt_state and must be used before the next call overwrites it.
    const char *hashed = crypt_rn(password, crypted ? crypted : salt, &crypt_state, int(sizeof crypt_state));
    if (crypted) {
        // A failed hash counts as no match here, while the one-argument form raises an error.
        int match = hashed && std::strcmp(hashed, crypted) == 0;
        pop_n_elems(args);
        push_int(match);
        return;
    }
    if (!hashed) {
        if (errno == ENOMEM) Vesk_error("Out of memory.\n");
        Vesk_error("Unsupported salt (%d).\n", errno);
    }
    vesk_string *result = make_shared_string(hashed);
    pop_n_elems(args);
    push_string(result);
}

void f_gc(int args) {
    INT_TYPE freed;
    if (args > 0 && Vesk_sp()[-args].type == T_MAPPING) {
        // The mapping is purged before the pop, which could free it.
        freed = purge_weak_mapping_entries(Vesk_sp()[-args].u.mapping);
        pop_n_elems(args);
    } else {
        // Popping first keeps the arguments from being held by the stack during the run.
        pop_n_elems(args);
        freed = run_collector(1);
    }
    push_int(freed);
}

void f__verify_internals(int args) {
    pop_n_elems(args);
    // d_flag is global, so the previous level is put back after the run.
    int saved = d_flag;
    d_flag = 49;
    run_collector(1);
    d_flag = saved;
}
}
