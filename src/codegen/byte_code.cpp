/*
 * Serialises instruction records in two passes: one counts the file and line changes to size the
 * string, the other fills it through a raw pointer. Both passes must apply the same tests, or the
 * writes no longer match the allocated length. File numbering is left to a callback.
 */
#include "codegen/byte_code.h"

#include "base/fatal.h"
#include "codegen/instruction_buffer.h"
#include "program/program_interning.h"
#include "runtime/opcodes.h"
#include "strings/stralloc.h"

extern "C" {

vesk_string *bytecode_of_records(const code_instruction *records, int32_t count,
                                 int32_t (*file_number)(vesk_string *file, void *context), void *context) {
    int32_t changes = 0;
    int32_t line = 0;
    for (int32_t i = 0; i < count; i++) {
        if (i == 0 || records[i].file != records[i - 1].file) changes++;
        if (records[i].line != line) changes++;
        line = records[i].line;
    }
    ptrdiff_t length = 3 * ptrdiff_t(count + changes);
    vesk_string *s = begin_wide_shared_string(length, 2);
    if (!s)
        Vesk_fatal("Failed to allocate wide string of length %d 3*(%d + %d).\n", int(length), int(count),
                   int(changes));
    p_wchar2 *out = STR2(s);
    auto triplet = [&](int32_t code, int32_t arg, int32_t arg_2) {
        *out++ = code;
        *out++ = arg;
        *out++ = arg_2;
    };
    line = 0;
    for (int32_t i = 0; i < count; i++) {
        const code_instruction &r = records[i];
        if (i == 0 || r.file != records[i - 1].file)
            triplet(F_FILENAME, r.file ? file_number(r.file, context) : -1, 0);
        // A file change does not reset the line, so an equal line number in the new file is not
        // repeated.
        if (r.line != line) triplet(F_LINE, r.line, 0);
        line = r.line;
        triplet(r.opcode, r.arg, r.arg_2);
    }
    return end_shared_string(s);
}

vesk_string *portable_bytecode(const code_instruction *records, int32_t count) {
    return bytecode_of_records(records, count, [](vesk_string *file, void *) { return int32_t(intern_program_string(file)); },
                               nullptr);
}
}
