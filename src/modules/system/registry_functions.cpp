/*
 * Scripts read registry keys here through the platform's store, and the raw bytes become strings,
 * integers or arrays according to the value's type. A single value is queried into a stack buffer
 * and converted at once. The listing functions first open a key and fetch all its names, then
 * register a cleanup so that an error midway still frees them, push their results on the
 * interpreter stack and gather them into a mapping or array. A missing key gives UNDEFINED, which
 * the _76 forms turn into an error.
 */
#include "modules/system/registry_functions.h"

#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "modules/system/windows_errors.h"
#include "platform/registry.h"
#include "program/builtin_constants.h"
#include "program/module_support.h"
#include "program/program_registration.h"
#include "runtime/apply.h"
#include "runtime/error.h"
#include "runtime/interpret.h"
#include "strings/stralloc.h"
#include "threads/threads.h"
#include "values/array.h"
#include "values/mapping.h"

namespace {

constexpr size_t DATA_ROOM = 8192;
// One less than the buffer, so at least one byte is free after the data. Expansion needs that byte
// for its terminator even when its result is empty.
constexpr size_t DATA_LIMIT = 8191;
constexpr int WINDOWS_MORE_DATA = 234;

// The position in the list is the type number compared with what the store reports, from REG_NONE
// as 0 to REG_RESOURCE_LIST as 8, so the order must not change.
enum value_type { REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_DWORD_BIG_ENDIAN, REG_LINK,
                  REG_MULTI_SZ, REG_RESOURCE_LIST };

// Scripts number the roots 0 to 3; the store numbers them its own way.
registry_root store_root(INT_TYPE index) {
    // The order must match the names in init_registry_functions, which gives each root its index
    // here.
    static const registry_root roots[] = {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS};
    if (index < 0 || index > 3) Vesk_error("Unknown hkey: %d\n", int(index));
    return roots[index];
}

// The text with each %NAME% of a set environment variable replaced by its
// value, into out of room bytes with a terminator; false when it does not
// fit.
bool expand_environment(const char *text, size_t length, char *out, size_t room) {
    size_t used = 0;
    auto put = [&](const char *from, size_t n) {
        // Equality is refused too, to keep a byte for the terminator: with room 8 and 5 used, 2
        // more bytes fit but 3 do not.
        if (used + n >= room) return false;
        memcpy(out + used, from, n);
        used += n;
        return true;
    };
    for (size_t i = 0; i < length;) {
        // A percent sign opens a name only if another one follows within the text.
        const char *end = text[i] == '%' ? static_cast<const char *>(memchr(text + i + 1, '%', length - i - 1))
                                         : nullptr;
        if (end) {
            char name[256];
            size_t n = size_t(end - (text + i + 1));
            const char *value = nullptr;
            // Empty names and names of 256 bytes or more are not looked up and stay in the text as
            // written, like names that are not set.
            if (n > 0 && n < sizeof name) {
                memcpy(name, text + i + 1, n);
                name[n] = 0;
                value = getenv(name);
            }
            if (value) {
                if (!put(value, strlen(value))) return false;
                // Skips the name and both percent signs: %HOME% has n = 4 and advances 6. The
                // inserted value is not scanned again.
                i += n + 2;
                continue;
            }
        }
        // Only one byte is copied, so the closing percent of an unset name can still open the
        // next. With NO unset and HOME set to /h, %NO%HOME% becomes %NO/h.
        if (!put(text + i, 1)) return false;
        i++;
    }
    // Matters only when room is 0, since put keeps used below room otherwise.
    if (used >= room) return false;
    out[used] = 0;
    return true;
}

void check_stack(ptrdiff_t n) {
    custom_check_stack(n, Vesk_check_stack_errmsg, long(vesk_stack_depth()), long(Vesk_stack_size), long(n));
}

// Pushes the value's data in its script form; data lies in a buffer of
// DATA_ROOM bytes, whose rest an expansion may use.
void push_registry_value(int type, char *data, size_t size) {
    switch (type) {
    case REG_SZ:
        // The size counts a terminator, which is dropped: four bytes holding "abc" and a NUL give
        // a string of 3. Empty data gives an empty string.
        push_string(make_shared_binary_string(data, size ? ptrdiff_t(size) - 1 : 0));
        return;
    case REG_EXPAND_SZ: {
        size_t length = size ? size - 1 : 0;
        // Text to expand ends at its first NUL, even if more bytes were stored.
        const char *nul = static_cast<const char *>(memchr(data, 0, length));
        if (nul) length = size_t(nul - data);
        // The expansion is written straight after the data in the same buffer, so source and
        // result never overlap. Data of 6000 bytes leaves 2192 for the result, terminator
        // included.
        char *out = data + size;
        size_t room = DATA_ROOM - size;
        if (!expand_environment(data, length, out, room)) Vesk_error("RegGetValue: Failed to expand data.\n");
        push_text(out);
        return;
    }
    case REG_DWORD:
    case REG_DWORD_BIG_ENDIAN: {
        // Bytes missing from short data count as zero. The two bytes 1 and 2 give 513 as
        // REG_DWORD, and 16908288 as REG_DWORD_BIG_ENDIAN because they are then the high bytes.
        unsigned char bytes[4] = {};
        memcpy(bytes, data, size < 4 ? size : 4);
        uint32_t v = type == REG_DWORD ? uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                                             uint32_t(bytes[3]) << 24
                                       : uint32_t(bytes[3]) | uint32_t(bytes[2]) << 8 | uint32_t(bytes[1]) << 16 |
                                             uint32_t(bytes[0]) << 24;
        push_int(INT_TYPE(v));
        return;
    }
    case REG_MULTI_SZ: {
        if (!size) {
            push_array(allocate_array(0));
            return;
        }
        // Leaves out the last terminator, so that the final string ends at the length instead. The
        // bytes a, NUL, b, NUL have size 4 and length 3, and give "a" and then "b", where no NUL
        // is found and the loop stops.
        size_t length = size - 1;
        ptrdiff_t count = 0;
        for (size_t start = 0;;) {
            const char *nul = static_cast<const char *>(memchr(data + start, 0, length - start));
            size_t end = nul ? size_t(nul - data) : length;
            push_string(make_shared_binary_string(data + start, ptrdiff_t(end - start)));
            count++;
            if (!nul) break;
            start = end + 1;
        }
        array *a = allocate_array(count);
        // The strings move from the stack into the array without a change in their reference
        // counts. The stack pointer is then simply lowered, because popping them would free what
        // the array now owns.
        for (ptrdiff_t i = 0; i < count; i++) a->item[i] = Vesk_sp()[i - count];
        a->type_field = BIT_STRING;
        Vesk_sp() -= count;
        push_array(a);
        return;
    }
    case REG_NONE:
    case REG_BINARY:
    case REG_LINK:
    case REG_RESOURCE_LIST:
        push_string(make_shared_binary_string(data, ptrdiff_t(size)));
        return;
    default:
        Vesk_error("RegGetValue: cannot handle this data type.\n");
    }
}

void f_reg_get_value(int args) {
    INT_TYPE root = 0;
    char *path = nullptr, *name = nullptr;
    get_all_args("RegGetValue", args, "%i%s%s", &root, &path, &name);
    registry_key key = registry_open_key(store_root(root), path);
    // No key is open at this point, so there is nothing to close before returning.
    if (key < 0) {
        pop_n_elems(args);
        push_undefined();
        return;
    }
    char data[DATA_ROOM];
    int type = REGISTRY_BINARY;
    ptrdiff_t size = registry_query_typed_value(key, name, &type, data, DATA_LIMIT);
    // Closed before anything below can raise an error, so this function needs no cleanup handler.
    registry_close_key(key);
    if (size == REGISTRY_TOO_LARGE) throw_windows_error(WINDOWS_MORE_DATA, "RegQueryValueEx");
    pop_n_elems(args);
    // Other negative sizes mean there is no value to give, and the script sees UNDEFINED as it
    // does for a missing key.
    if (size < 0) push_undefined();
    else push_registry_value(type, data, size_t(size));
}

// An open key and the names read from it, released on every path.
struct open_listing {
    registry_key key;
    char **names;
};

// Has the signature set_onerror expects, so it serves both the error path and the normal end. The
// fields are reset so that they no longer refer to what was released.
void release_listing(void *arg) {
    open_listing *l = static_cast<open_listing *>(arg);
    registry_free_names(l->names);
    registry_close_key(l->key);
    l->names = nullptr;
    l->key = -1;
}

// Opens the key and lists its names with the interpreter lock released;
// false (nothing open) when the key does not exist. Raises under the
// operation's name when it cannot be listed.
bool open_and_list(INT_TYPE root, const char *path, bool subkeys, open_listing *l, const char *operation) {
    l->key = registry_open_key(store_root(root), path);
    l->names = nullptr;
    if (l->key < 0) return false;
    // Other script threads may run while the names are read, so nothing between the two calls may
    // touch interpreter state. The key and the flag are plain values and can be used.
    Vesk_interpreter *state = Vesk_interpreter_pointer;
    vesk_threads_allow(state);
    l->names = registry_list_names(l->key, subkeys);
    vesk_threads_disallow(state);
    // The callers have not registered their cleanup yet, so the key has to be closed here before
    // raising.
    if (!l->names) {
        registry_close_key(l->key);
        throw_windows_error(8, operation);
    }
    return true;
}

// Reads the root and path arguments of the listing function and lists the
// key's names, replacing the arguments; false, with UNDEFINED in their place,
// when the key does not exist.
bool take_listing(const char *function, int args, bool subkeys, open_listing *listing, const char *operation) {
    INT_TYPE root = 0;
    char *path = nullptr;
    get_all_args(function, args, "%i%s", &root, &path);
    // The path is used before the arguments are popped. If this raises, they are still on the
    // stack.
    bool listed = open_and_list(root, path, subkeys, listing, operation);
    pop_n_elems(args);
    if (!listed) push_undefined();
    return listed;
}

void f_reg_get_values(int args) {
    open_listing listing;
    // On false the result is already on the stack and nothing is open, so returning is all that is
    // left to do.
    if (!take_listing("RegGetValues", args, false, &listing, "RegGetValues[RegEnumKeyEx]")) return;
    onerror_entry cleanup;
    // From here until call_and_unset_onerror, an error raised by the query, the conversion or the
    // stack check releases the names and the key.
    set_onerror(&cleanup, release_listing, &listing);
    ptrdiff_t pairs = 0;
    for (char **name = listing.names; *name; name++) {
        char data[DATA_ROOM];
        int type = REGISTRY_BINARY;
        ptrdiff_t size = registry_query_typed_value(listing.key, *name, &type, data, DATA_LIMIT);
        if (size == REGISTRY_MISSING) continue; // gone since the listing
        if (size == REGISTRY_TOO_LARGE) throw_windows_error(WINDOWS_MORE_DATA, "RegGetValues[RegEnumKeyEx]");
        // The number of values is not known beforehand, so space for each name and value is
        // checked as the loop goes.
        check_stack(2);
        push_text(*name);
        push_registry_value(type, data, size_t(size));
        pairs++;
    }
    // The names have been copied to the stack by now, so the listing is released before the
    // mapping is built.
    call_and_unset_onerror(&cleanup);
    // Takes the pushed names and values as alternating keys and values: three values make 6 stack
    // entries. With no values the count is 0 and the mapping is empty.
    f_aggregate_mapping(int(2 * pairs));
}

void f_reg_get_key_names(int args) {
    open_listing listing;
    if (!take_listing("RegGetKeyNames", args, true, &listing, "RegGetKeyNames[RegEnumKeyEx]")) return;
    onerror_entry cleanup;
    set_onerror(&cleanup, release_listing, &listing);
    ptrdiff_t count = 0;
    // The list ends with a null pointer, so a key without subkeys leaves count at 0.
    for (char **name = listing.names; *name; name++, count++) {
        check_stack(1);
        push_text(*name);
    }
    call_and_unset_onerror(&cleanup);
    array *a = allocate_array(count);
    // Ownership moves from the stack to the array, so the slots are dropped below without freeing
    // the strings.
    for (ptrdiff_t i = 0; i < count; i++) a->item[i] = Vesk_sp()[i - count];
    // The type field tells which types the elements have, so an empty array must claim none.
    a->type_field = count ? BIT_STRING : 0;
    Vesk_sp() -= count;
    push_array(a);
}

// The compatibility forms: the reader on copies of the arguments, and
// "File not found." where it gives UNDEFINED.
void compatible(int args, vesk_native_function *reader, const char *operation) {
    // The same expression reaches each argument in turn because every push moves the stack
    // pointer. With A, B and C on the stack, args is 3 and it names A, then B, then C.
    for (int i = 0; i < args; i++) push_svalue(Vesk_sp() - args);
    // Uses up the copies and leaves one result above the original arguments, which are thus still
    // in place if an error is raised below.
    reader(args);
    svalue *result = Vesk_sp() - 1;
    // The subtype has to be tested as well, because a stored number 0 is a valid result and not a
    // missing value.
    if (result->type == T_INT && result->subtype == UNDEFINED) throw_windows_error(2, operation);
    // The result is lifted off the stack with its reference so that the arguments beneath it can
    // be popped, then put back in their place.
    svalue kept = *result;
    Vesk_sp()--;
    pop_n_elems(args);
    *Vesk_sp()++ = kept;
}

void f_reg_get_value_76(int args) { compatible(args, f_reg_get_value, "RegQueryValueEx"); }
void f_reg_get_values_76(int args) { compatible(args, f_reg_get_values, "RegOpenKeyEx"); }
void f_reg_get_key_names_76(int args) { compatible(args, f_reg_get_key_names, "RegGetKeyNames[RegOpenKeyEx]"); }

constexpr const char VALUE_TYPE[] = "function(int,string,string:string|int|array(string))";
constexpr const char VALUES_TYPE[] = "function(int,string:mapping(string:string|int|array(string)))";
constexpr const char KEY_NAMES_TYPE[] = "function(int,string:array(string))";

} // namespace

extern "C" void init_registry_functions(void) {
    static const char *const roots[] = {"HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS"};
    for (int i = 0; i < 4; i++) {
        // The index is what scripts pass as the first argument, and store_root turns it into the
        // store's root: HKEY_CURRENT_USER is 2 in both lists.
        svalue index = {T_INT, SUBTYPE_NUMBER, {.integer = i}};
        add_builtin_constant(roots[i], &index);
    }
    add_efun("RegGetValue", f_reg_get_value, VALUE_TYPE, 0x20);
    add_efun("RegGetValues", f_reg_get_values, VALUES_TYPE, 0x20);
    add_efun("RegGetKeyNames", f_reg_get_key_names, KEY_NAMES_TYPE, 0x20);
    // The _76 forms are added only as constants of the module, while the plain readers above are
    // global functions. They share type strings, although a missing key raises an error only in
    // these.
    add_function_constant("RegGetValue_76", f_reg_get_value_76, VALUE_TYPE, 0x24);
    add_function_constant("RegGetValues_76", f_reg_get_values_76, VALUES_TYPE, 0x24);
    add_function_constant("RegGetKeyNames_76", f_reg_get_key_names_76, KEY_NAMES_TYPE, 0x24);
}
