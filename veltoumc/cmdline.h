// veltoumc: the table-driven option parser, whose tables name fields of the
// settings record. Uses settings and common/ only, nothing of the main flow.
#ifndef VELTO_VELTOUMC_CMDLINE_H
#define VELTO_VELTOUMC_CMDLINE_H

#include <stddef.h>
#include <stdint.h>

struct t_setup;

// A switch: an option without an argument that stores `value` into a flag.
struct t_cmd_param {
    size_t target;     // offset in t_setup of the flag the switch sets
    char value;        // the value stored into it
    char letter;       // short form, after "-" (kNoLetter: none)
    const char *name;  // long name, after "--"
};

// What of an option's argument is a secret, overwritten in argv once it is
// copied, so that other users do not read it in the process list.
enum { kSecretNone = 0, kSecretWhole = 1, kSecretUrlCredentials = 2 };

// An option with an argument, copied into a text field of `capacity` bytes
// (NUL included), or, when `value_list` is given, looked up in that list of
// "@word:number" items and stored as an int.
struct t_cmd_arg {
    size_t target;           // offset in t_setup of char[capacity], or of an int
                             // when value_list is set
    int32_t letter;          // short form, after "-" (kNoLetter: none)
    const char *name;        // long name, after "--"
    int32_t capacity;        // size of the target text field
    const char *value_list;  // admissible words with their numbers, or null
    char secret;             // kSecret*: what to overwrite in argv
};

enum { kCmdParams = 8, kCmdArgs = 11 };

// The letter of an option that has only its long name.
const char kNoLetter = 0;

// The switches and the options with an argument, searched in this order.
extern const t_cmd_param cmd_params[kCmdParams];
extern const t_cmd_arg cmd_args[kCmdArgs];

// Parse argv into the fields of settings named by the tables and mark
// positional words in is_param (argc bytes, may be null; index 0 is never
// marked). An error (unknown option, missing or refused argument) is
// printed to standard output and parsing goes on after it. Secret
// arguments, and the value after "=" of an unknown long option, are
// overwritten with '*' in argv once read. Returns 1 when there was an
// error, argc otherwise.
int parse_cmdline(int argc, char **argv, char *is_param, t_setup *settings);

#endif
