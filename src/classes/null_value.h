// The null value and the master's Val objects: the Null class (false, equal
// to every null, 17 as its hash, null in JSON) and the lookups that give
// native code the objects true, false and null of the master's module "Val".
#pragma once

struct object;
struct program;

extern "C" {
// The master's Val.true, Val.false and Val.null, with a reference for the
// caller. "Val" is resolved through the master's resolv on first use and
// kept; "\"Val.true\" didn't resolve to an object.\n" (and the like) for a
// member that is not an object, "\"Val\" didn't resolve to a module
// object.\n" when the module is not an object.
object *get_val_true(void);
object *get_val_false(void);
object *get_val_null(void);
// The Null class, referenced by the module for the whole run.
program *get_sql_null_prog(void);
}

// Declares the constants and methods of Null, the Builtin module's class
// 14, into the class being built.
void define_null_class(void);
