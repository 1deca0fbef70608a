// The option parser of veltoumc: switches and options with an argument are
// described by two tables, so the parser itself knows no option by name.
#include "cmdline.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "helpfunc.h"
#include "numparse.h"
#include "proxy.h"
#include "settings.h"

const t_cmd_param cmd_params[kCmdParams] = {
    {offsetof(t_setup, query), 1, 'q', "query"},
    {offsetof(t_setup, verbose), 1, 'v', "verbose"},
    {offsetof(t_setup, quiet), 1, 't', "quiet"},
    {offsetof(t_setup, check), 1, 'c', "check"},
    {offsetof(t_setup, help), 1, 'h', "help"},
    // The options added to the first ones have long names only, so that no
    // letter gets a meaning a script written for the first ones never meant.
    {offsetof(t_setup, net.noproxy), 1, kNoLetter, "noproxy"},
    {offsetof(t_setup, signed_index), 1, kNoLetter, "signed-index"},
    {offsetof(t_setup, resume), 1, kNoLetter, "resume"},
};

const t_cmd_arg cmd_args[kCmdArgs] = {
    {offsetof(t_setup, readfrom), 'f', "readfrom", sizeof(t_setup::readfrom), nullptr,
     kSecretNone},
    {offsetof(t_setup, login.user), 'u', "user", sizeof(t_credentials::user), nullptr,
     kSecretNone},
    {offsetof(t_setup, login.password), 'p', "password", sizeof(t_credentials::password), nullptr,
     kSecretWhole},
    {offsetof(t_setup, server), 's', "server", sizeof(t_setup::server), nullptr, kSecretNone},
    {offsetof(t_setup, authfile), 'a', "authfile", sizeof(t_setup::authfile), nullptr,
     kSecretNone},
    {offsetof(t_setup, pubkey), 'k', "pubkey", sizeof(t_setup::pubkey), nullptr, kSecretNone},
    {offsetof(t_setup, net.cacert), kNoLetter, "cacert", sizeof(t_net_setup::cacert), nullptr,
     kSecretNone},
    {offsetof(t_setup, net.proxy), kNoLetter, "proxy", sizeof(t_net_setup::proxy), nullptr,
     kSecretUrlCredentials},
    {offsetof(t_setup, retry), kNoLetter, "retry", sizeof(t_setup::retry), nullptr, kSecretNone},
    {offsetof(t_setup, offer), kNoLetter, "offer", sizeof(t_setup::offer), nullptr, kSecretNone},
    {offsetof(t_setup, max_age), kNoLetter, "max-age", sizeof(t_setup::max_age), nullptr,
     kSecretNone},
};

namespace {

enum { kParseError = 1 };

const char kMsgIllegalLong[] = "illegal option: '%s'\n";
const char kMsgNeedsArgLong[] = "option requires argument: '%s'\n";
const char kMsgIllegalShort[] = "illegal option: '%c'\n";
const char kMsgNeedsArgShort[] = "option requires argument: '%c'\n";
const char kMsgBadValue[] = "invalid type of argument '%s'\n";
const char kMsgIllegalMasked[] = "illegal option: '%.*s=***'\n";

const t_cmd_param *find_param_name(const char *name) {
    for (const t_cmd_param &p : cmd_params)
        if (strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

const t_cmd_arg *find_arg_name(const char *name) {
    for (const t_cmd_arg &a : cmd_args)
        if (strcmp(a.name, name) == 0) return &a;
    return nullptr;
}

const t_cmd_param *find_param_letter(char c) {
    if (c == kNoLetter) return nullptr;
    for (const t_cmd_param &p : cmd_params)
        if (p.letter == c) return &p;
    return nullptr;
}

const t_cmd_arg *find_arg_letter(char c) {
    if (c == kNoLetter) return nullptr;
    for (const t_cmd_arg &a : cmd_args)
        if (a.letter == static_cast<unsigned char>(c)) return &a;
    return nullptr;
}

// Overwrite len bytes of an argv word at text, so that the process list no
// longer shows them.
void blank_out(char *text, size_t len) {
    memset(text, '*', len);
}

// Whether the len characters at name are the long name of a switch or of
// an option whose argument is no secret ("server" in "--server=host").
bool names_public_option(const char *name, size_t len) {
    for (const t_cmd_param &p : cmd_params)
        if (strlen(p.name) == len && strncmp(p.name, name, len) == 0) return true;
    for (const t_cmd_arg &a : cmd_args)
        if (a.secret == kSecretNone && strlen(a.name) == len && strncmp(a.name, name, len) == 0)
            return true;
    return false;
}

// Report an unknown long option, the whole word. Unless the name before an
// "=" is that of an option with nothing secret, what follows the "=" is
// shown masked and overwritten: "--password=secret", or a misspelt
// "--passwd=secret", would otherwise show the password.
void report_illegal_long(char *word) {
    char *eq = strchr(word, '=');
    if (eq && !names_public_option(word + 2, static_cast<size_t>(eq - word - 2))) {
        printf(kMsgIllegalMasked, static_cast<int>(eq - word), word);
        blank_out(eq + 1, strlen(eq + 1));
        return;
    }
    printf(kMsgIllegalLong, word);
}

// Overwrite in argv what of arg (an argument of a) is secret.
void hide_secret(const t_cmd_arg &a, char *arg) {
    if (a.secret == kSecretWhole) {
        blank_out(arg, strlen(arg));
    } else if (a.secret == kSecretUrlCredentials) {
        size_t start = 0, len = proxy_credentials_span(arg, &start);
        blank_out(arg + start, len);
    }
}

// The field at offset in settings.
char *field(t_setup *settings, size_t offset) {
    return reinterpret_cast<char *>(settings) + offset;
}

// Store one argument, then overwrite what of it is secret in argv. A text
// longer than the field is cut to capacity - 1 characters. With a value
// list (the same rule for attached and detached arguments) the word must be
// listed; its number is stored. Returns 0, or kParseError after printing
// the message.
int store_arg(const t_cmd_arg &a, char *arg, t_setup *settings) {
    if (!a.value_list) {
        strcpymax(field(settings, a.target), arg, a.capacity);
        hide_secret(a, arg);
        return 0;
    }
    char item[1024];
    int n = snprintf(item, sizeof item, "@%s:", arg);
    const char *found = nullptr;
    if (n > 0 && static_cast<size_t>(n) < sizeof item) found = strstr(a.value_list, item);
    int32_t v = 0;
    if (!found || !parse_int32(found + n, &v, nullptr)) {
        printf(kMsgBadValue, arg);
        return kParseError;
    }
    int number = v;
    memcpy(field(settings, a.target), &number, sizeof number);
    hide_secret(a, arg);
    return 0;
}

// Set the flag of switch p. Help counts only when it came before every
// mistake: the usage is shown for "-h -x", while "-x -h" is a mistyped run.
void set_switch(const t_cmd_param &p, bool after_a_mistake, t_setup *settings) {
    if (after_a_mistake && p.target == offsetof(t_setup, help)) return;
    *field(settings, p.target) = p.value;
}

}  // namespace

int parse_cmdline(int argc, char **argv, char *is_param, t_setup *settings) {
    if (is_param) memset(is_param, 0, static_cast<size_t>(argc > 0 ? argc : 0));
    // An error is reported and the parser goes on with the next character or
    // word, so that the options and names after a mistyped one still count.
    int result = argc;
    for (int i = 0; i < argc; i++) {
        char *w = argv[i];
        if (w[0] == '-' && w[1] == '-') {
            const char *name = w + 2;
            if (const t_cmd_param *p = find_param_name(name)) {
                set_switch(*p, result != argc, settings);
                continue;
            }
            const t_cmd_arg *a = find_arg_name(name);
            if (!a) {
                report_illegal_long(w);
                result = kParseError;
            } else if (i + 1 == argc) {
                printf(kMsgNeedsArgLong, w);
                result = kParseError;
            } else if (store_arg(*a, argv[++i], settings) != 0) {
                result = kParseError;
            }
        } else if (w[0] == '-') {
            for (char *c = w + 1; *c; c++) {
                if (const t_cmd_param *p = find_param_letter(*c)) {
                    set_switch(*p, result != argc, settings);
                    continue;
                }
                const t_cmd_arg *a = find_arg_letter(*c);
                if (!a) {
                    printf(kMsgIllegalShort, *c);
                    result = kParseError;
                    continue;
                }
                if (c[1]) {
                    if (store_arg(*a, c + 1, settings) != 0) result = kParseError;
                } else if (i + 1 == argc) {
                    printf(kMsgNeedsArgShort, *c);
                    result = kParseError;
                } else if (store_arg(*a, argv[++i], settings) != 0) {
                    result = kParseError;
                }
                break;  // the argument ends the word
            }
        } else if (i != 0 && is_param) {
            is_param[i] = 1;
        }
    }
    return result;
}
