/*
 * Builds the SecurityContext class and the native methods that scripts call on it. Its state is
 * one storage record in each object, found through the running frame and an offset fixed when the
 * class is built. Creation zeroes the record, create fills in the package name and its token size,
 * and gen_context passes a token to the security layer and notes a failure. The other methods
 * answer from that record or with a constant. Arguments arrive on the interpreter's value stack,
 * and results are left there.
 */
#include "modules/system/security_context.h"

#include <cstdio>
#include <cstring>

#include "base/fatal.h"
#include "platform/security_layer.h"
#include "program/module_support.h"
#include "program/program.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "values/array.h"

namespace {

// The size counts the terminating zero, so the longest name held is 1023 bytes.
constexpr size_t PACKAGE_ROOM = 1024;

// No package is ever set up, so no credentials, context or token buffer
// are held: the storage keeps what scripts can ask for.
struct security_context_storage {
    char package[PACKAGE_ROOM];
    uint32_t max_token;
    int32_t done;
    // Written only when AcceptSecurityContext fails, and no method sets it back to 0, so
    // get_last_context keeps answering 0 after a failure.
    int32_t last_error;
};

program *security_context_program = nullptr;
// Set once by init_security_context_class and added to the frame's storage base by this_context.
ptrdiff_t storage_offset = 0;

// Resolved through the current frame, so the pointer is right only while a method or callback of
// this class is running.
security_context_storage *this_context() {
    return reinterpret_cast<security_context_storage *>(
        Vesk_interpreter_pointer->frame_pointer->current_storage + storage_offset);
}

// Zeroing gives the query methods defined values even on an object whose create raised.
void context_init(object *) { memset(this_context(), 0, sizeof(security_context_storage)); }

void context_create(int args) {
    char *package = nullptr;
    get_all_args("create", args, "%s", &package);
    security_context_storage *c = this_context();
    // The check must come before the strcpy: 1023 bytes fit with their terminating zero, while
    // 1024 raise. The precision in the format keeps the overlong name from flooding the message.
    if (strlen(package) >= PACKAGE_ROOM) Vesk_error("Could not query package info for %.1023s, error 0x%08x\n",
                                                   package, unsigned(SEC_E_SECPKG_NOT_FOUND));
    strcpy(c->package, package);
    uint32_t max_token = 0;
    int32_t status = QuerySecurityPackageInfoA(package, &max_token);
    // Failure statuses have their top bit set and so are negative as int32_t; the cast to unsigned
    // prints them in plain hexadecimal.
    if (status < 0) Vesk_error("Could not query package info for %s, error 0x%08x\n", package, unsigned(status));
    c->max_token = max_token;
    status = AcquireCredentialsHandleA(package);
    if (status < 0) Vesk_error("AcquireCreds failed: 0x%08x\n", unsigned(status));
    pop_n_elems(args);
}

// Both values are pushed first and then moved into the array. Lowering the stack pointer by two
// without freeing hands their references to the array.
void push_last_step(const security_context_storage *c) {
    push_int(c->done);
    push_string(make_shared_binary_string("", 0));
    array *a = allocate_array(2);
    a->item[0] = Vesk_sp()[-2];
    a->item[1] = Vesk_sp()[-1];
    a->type_field = BIT_INT | BIT_STRING;
    Vesk_sp() -= 2;
    push_array(a);
}

void context_gen_context(int args) {
    vesk_string *token = nullptr;
    get_all_args("system.SecurityContext->gen_context()", args, "%W", &token);
    // The security layer gets len as a byte count, which holds only for strings with one byte per
    // character.
    if (token->size_shift) Vesk_error("system.SecurityContext->gen_context(): wide strings is not allowed.\n");
    security_context_storage *c = this_context();
    int32_t status = AcceptSecurityContext(token->str, uint32_t(token->len));
    // The token is read from the argument string, so the arguments are popped only after this
    // call.
    pop_n_elems(args);
    if (status < 0) {
        c->last_error = status;
        push_int(0);
        return;
    }
    push_last_step(c);
}

void context_get_last_context(int args) {
    check_all_args("system.SecurityContext->get_last_context", args, 0u);
    security_context_storage *c = this_context();
    if (c->last_error) push_int(0);
    else push_last_step(c);
}

void context_is_done(int args) {
    check_all_args("system.SecurityContext->is_done", args, 0u);
    push_int(this_context()->done);
}

void context_type(int args) {
    check_all_args("system.SecurityContext->type", args, 0u);
    push_text(this_context()->package);
}

// No exchange ever completes, so there is no authenticated user.
void context_get_username(int args) {
    check_all_args("system.SecurityContext->get_username", args, 0u);
    push_int(0);
}

void context_get_last_error(int args) {
    check_all_args("system.SecurityContext->last_error", args, 0u);
    int32_t code = this_context()->last_error;
    const char *text = security_status_text(code);
    char message[160];
    // The code is padded to at least four digits, so 0 prints as 0x0000; text beyond the buffer is
    // cut off.
    snprintf(message, sizeof message, "0x%04x: %s", unsigned(code), text ? text : "Unknown error.");
    push_text(message);
}

const struct {
    const char *name;
    identifier_native_function *function;
    const char *type;
} context_methods[] = {
    {"create", context_create, "function(string:void)"},
    {"gen_context", context_gen_context, "function(string:array(string|int))"},
    {"get_last_context", context_get_last_context, "function(:array(string|int))"},
    {"is_done", context_is_done, "function(:int)"},
    {"type", context_type, "function(:string)"},
    {"get_username", context_get_username, "function(:string)"},
    {"get_last_error", context_get_last_error, "function(:int)"},
};

} // namespace

extern "C" {

// Storage, methods and the init callback attach to the program under construction, so they must
// come between the start and end calls. The constant is added after the end, when the enclosing
// module is the one being built again.
void init_security_context_class(void) {
    debug_start_new_program(__LINE__, __FILE__);
    storage_offset = low_add_storage(sizeof(security_context_storage), alignof(security_context_storage), 0);
    for (const auto &m : context_methods) vesk_add_function2(m.name, m.function, m.type, 0, 0x24);
    set_init_callback(context_init);
    security_context_program = debug_end_program();
    add_program_constant("SecurityContext", security_context_program, 0);
}

void exit_security_context_class(void) {
    // The null test lets the shutdown run when the class was never built, or run twice.
    if (security_context_program) do_free_program(security_context_program);
    security_context_program = nullptr;
}
}
