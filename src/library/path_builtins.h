// Path combination: joining path parts and normalising the result by the
// rules of Windows, of Unix and of AmigaOS. Nothing touches the file
// system; characters of any width are kept as they are.
#pragma once

extern "C" {
// Each takes one or more strings and returns the combined path.
void f_combine_path_nt(int args);
void f_combine_path_unix(int args);
void f_combine_path_amigaos(int args);
}
