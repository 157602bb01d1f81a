// MasterCodec: default decoder methods that find names among the built-in
// constants and let a decoded object fill itself through its _decode.
#pragma once

// Declares the methods of MasterCodec, the Builtin module's class 18, into
// the class being built.
void define_master_codec_class(void);
