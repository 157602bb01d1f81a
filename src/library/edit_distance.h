// The edit distance between two strings.
#pragma once

extern "C" {
// levenshtein_distance(string, string): the number of single-character
// insertions, deletions and substitutions that turn one into the other;
// -1 when either string is wide.
void f_levenshtein_distance(int args);
}
