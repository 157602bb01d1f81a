/*
 * Builds two objects that hold nothing but integer constants, one with socket types and one with
 * IP protocol numbers. The tables above give the names and values, and one template turns a table
 * into a nameless class, clones it once and adds the object as a constant.
 */
#include "modules/_Stdio/socket_constants.h"

#include "modules/_Stdio/stdio_ids.h"
#include "program/object.h"
#include "program/program.h"
#include "program/program_registration.h"

namespace {

struct named_number {
    const char *name;
    int value;
};

const named_number socket_types[] = {
    {"STREAM", 1}, {"DGRAM", 2}, {"SEQPACKET", 5}, {"RAW", 3}, {"RDM", 4},
};

// The assigned IP protocol numbers.
const named_number ip_protocols[] = {
    {"IP", 0},         {"HOPOPTS", 0}, {"ICMP", 1},     {"IGMP", 2},      {"GGP", 3},    {"IPIP", 4},
    {"TCP", 6},        {"EGP", 8},     {"PUP", 12},     {"UDP", 17},      {"IDP", 22},   {"RDP", 27},
    {"TP", 29},        {"IPV6", 41},   {"ROUTING", 43}, {"FRAGMENT", 44}, {"RSVP", 46},  {"GRE", 47},
    {"ESP", 50},       {"AH", 51},     {"ICMPV6", 58},  {"NONE", 59},     {"DSTOPTS", 60}, {"MTP", 92},
    {"ENCAP", 98},     {"PIM", 103},   {"COMP", 108},   {"RAW", 255},
};

// Builds a nameless class holding the numbers and adds one object of it as
// the constant.
template <size_t N>
void add_constant_object(const char *name, int program_id, const named_number (&numbers)[N]) {
    debug_start_new_program(__LINE__, __FILE__);
    Vesk_compiler->new_program->id = program_id;
    for (const named_number &n : numbers) add_integer_constant(n.name, n.value, 0);
    // The nameless class is finished before its object is cloned, so the constant added next goes
    // into the enclosing program. The function's own references to both are then dropped.
    program *p = debug_end_program();
    object *o = fast_clone_object(p);
    add_object_constant(name, o, 0);
    do_free_object(o);
    do_free_program(p);
}

} // namespace

extern "C" {

void init_socket_constants(void) {
    add_constant_object("SOCK", SOCK_PROGRAM_ID, socket_types);
    add_constant_object("IPPROTO", IPPROTO_PROGRAM_ID, ip_protocols);
}
}
