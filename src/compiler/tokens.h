// The token numbers that the lexer gives the parser. A token of one
// character is that character's own code ('%', '&', '(', ... '~'); the space
// character (32) stands for an illegal character. All other tokens are
// numbered from 256.
#pragma once

enum parser_token : int {
    ILLEGAL_CHARACTER = ' ',

    PARSER_ERROR_TOKEN = 256, // the parser's error token; the lexer never returns it
    SYM_ARROW = 257,          // ->
    KW_CONSTANT = 258,
    FLOAT_LITERAL = 259,      // value: a 32-bit float
    STRING_LITERAL = 260,     // value: a string constant node
    NUMBER_LITERAL = 261,     // integer literal or character constant; value: a constant node
    SYM_INCREMENT = 262,      // ++
    SYM_DECREMENT = 263,      // --
    KW_RETURN = 264,
    SYM_EQUAL = 265,          // ==
    SYM_GREATER_EQUAL = 266,  // >=
    SYM_LESS_EQUAL = 267,     // <=
    SYM_NOT_EQUAL = 268,      // !=
    SYM_NOT = 269,            // !
    SYM_SHIFT_LEFT = 270,     // <<
    SYM_SHIFT_RIGHT = 271,    // >>
    SYM_LOGICAL_AND = 272,    // &&
    SYM_LOGICAL_OR = 273,     // || and ?:
    KW_SWITCH = 274,
    KW_SSCANF = 275,
    KW_CATCH = 276,
    KW_FOREACH = 277,
    END_OF_INPUT = 278,       // the terminating 0 of the text, or a NUL inside it
    SYM_ADD_ASSIGN = 279,     // +=
    SYM_AND_ASSIGN = 280,     // &=
    KW_ARRAY = 281,
    KW_ATTRIBUTE = 282,       // __attribute__
    KW_BREAK = 283,
    KW_CASE = 284,
    KW_CLASS = 285,
    SYM_SCOPE = 286,          // ::
    KW_CONTINUE = 287,
    KW_DEFAULT = 288,
    KW_DEPRECATED = 289,      // __deprecated__
    SYM_DIVIDE_ASSIGN = 290,  // /=
    KW_DO = 291,
    SYM_RANGE = 292,          // ..
    SYM_ELLIPSIS = 293,       // ...
    KW_ELSE = 294,
    KW_ENUM = 295,
    KW_EXTERN = 296,
    KW_FLOAT = 297,
    KW_FOR = 298,
    KW_FUNCTION = 299,
    KW_GAUGE = 300,
    KW_GLOBAL = 301,
    IDENTIFIER = 302,         // also backquote names; value: a string constant node of the name
    RESERVED_NAME = 303,      // reserved double-underscore name; value as IDENTIFIER
    KW_IF = 304,
    KW_IMPORT = 305,
    KW_INHERIT = 306,
    KW_INLINE = 307,
    KW_LOCAL = 308,
    KW_FINAL = 309,
    KW_FUNC_NAME = 310,       // __func__
    KW_INT = 311,
    KW_LAMBDA = 312,
    KW_MULTISET = 313,
    SYM_MULTISET_CLOSE = 314, // >)
    SYM_MULTISET_OPEN = 315,  // (<
    SYM_SHIFT_LEFT_ASSIGN = 316,  // <<=
    KW_MAPPING = 317,
    KW_MIXED = 318,
    SYM_MODULO_ASSIGN = 319,  // %=
    SYM_MULTIPLY_ASSIGN = 320, // *=
    KW_NOMASK = 321,
    KW_OBJECT = 322,
    SYM_OR_ASSIGN = 323,      // |=
    KW_PRIVATE = 324,
    KW_PROGRAM = 325,
    KW_PROTECTED = 326,
    KW_PREDEF = 327,
    KW_PUBLIC = 328,
    SYM_SHIFT_RIGHT_ASSIGN = 329, // >>=
    KW_STATIC = 330,
    KW_STRING = 331,
    SYM_SUBTRACT_ASSIGN = 332, // -=
    KW_TYPEDEF = 333,
    KW_TYPEOF = 334,
    KW_VARIANT = 335,
    VERSION_PREFIX = 336,     // major.minor before "::"; value: a version node
    KW_VOID = 337,
    KW_WHILE = 338,
    SYM_XOR_ASSIGN = 339,     // ^=
    KW_OPTIONAL = 340,
    SYM_SAFE_ARROW = 341,     // ->? and ?->
    SYM_SAFE_BRACKET = 342,   // [?
    BIT_WIDTH = 343,          // an integer directly followed by "bit" or "bits"; value: its constant node
};
