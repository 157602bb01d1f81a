// The optimiser hook of sprintf: two-argument calls whose format is one
// directive become cheaper equivalents.
#pragma once

struct node;

extern "C" {
// sprintf("%%", x) evaluates x and yields "%"; sprintf("%t", x) and
// sprintf("%x", x) call basetype and int2hex with x. Null (the call stays) for any other call, or when the function to
// call is not registered.
node *optimize_sprintf_call(node *call);
}
