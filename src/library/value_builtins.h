// The script functions over values in general: recursive equality, arrays
// of the arguments, deep copies, the string and value hashes, the argument
// count of the calling function and the global constants.
#pragma once

struct node;

extern "C" {
// equal(mixed a, mixed b): 1 when a and b are equal at every depth.
void f_equal(int args);
// aggregate(mixed ... values): the array of the arguments.
void debug_f_aggregate(int args);
// The optimiser hook of aggregate: a call whose arguments count more than
// 32 (a spliced array counts 16) becomes a `+ of calls of aggregate of at
// most 32 plain arguments each, with each spliced array an operand of its
// own in its place; null for a shorter call. The call node is left as it is.
node *split_large_aggregate(node *call);
// copy_value(mixed x): a copy of x with its containers copied at every depth.
void f_copy_value(int args);
// hash(string s, int|void m): a hash of the characters of s, below m when
// m is given ("Modulo < 1.\n" for m below 1).
void f_hash(int args);
// The hash of an earlier version, over the bytes of the string's storage
// ("Modulo by zero.\n"; a negative m counts as unsigned).
void f_hash_7_4(int args);
// The hash of an older version: 8-bit strings up to their first byte 0;
// wider strings as hash_7_4.
void f_hash_7_0(int args);
// hash_value(mixed x): the value's hash.
void f_hash_value(int args);
// query_num_arg(): the number of arguments of the calling function.
void f_query_num_arg(int args);
// add_constant(string name, mixed|void value): sets or, without a value,
// removes the global constant.
void f_add_constant(int args);
}
