// The Buffer methods defined beside the class: appending and output, reading
// and input. Each takes its arguments from the value stack.
#pragma once

void buffer_add(int args);
void buffer_add_padding(int args);
void buffer_add_int8(int args);
void buffer_add_int16(int args);
void buffer_add_int32(int args);
void buffer_add_int(int args);
void buffer_add_hint(int args);
void buffer_add_hstring(int args);
void buffer_add_ints(int args);
void buffer_sprintf(int args);
void buffer_fd_set_output(int args);
void buffer_output_to(int args);
void buffer_try_output(int args);

void buffer_input_from(int args);
void buffer_read(int args);
void buffer_try_read(int args);
void buffer_consume(int args);
// Named apart from buffer_unread, the shared operation it wraps, which answers its position
// instead of pushing it.
void buffer_unread_method(int args);
void buffer_truncate(int args);
// The fixed widths push -1 when the bytes are not there. A four-byte value with its top bit set
// arrives as a big integer, not as a negative int.
void buffer_read_int8(int args);
void buffer_read_int16(int args);
void buffer_read_int24(int args);
void buffer_read_int32(int args);
void buffer_read_int(int args);
void buffer_read_hint(int args);
void buffer_read_sint(int args);
void buffer_read_ints(int args);
void buffer_read_hstring(int args);
void buffer_read_cstring(int args);
void buffer_read_buffer(int args);
void buffer_read_hbuffer(int args);
void buffer_sscanf(int args);
void buffer_match(int args);
void buffer_read_json(int args);
// Positions count from the read position, which the search leaves where it is.
void buffer_search(int args);
// A negative index counts back from the end of the unread bytes.
void buffer_index(int args);
void buffer_assign_index(int args);
