// mknup: build an update package (.nup) from a payload file and header
// values. The header is written in the order both readers need, filesize and
// crc are computed from the payload, and the result is read back with the
// update applier's own header parser before it is put in place.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "atomicfile.h"
#include "fileutil.h"
#include "nupformat.h"
#include "package.h"

namespace {

const char kUsage[] =
    "Usage: mknup --type TYPE [header options] PAYLOAD -o OUT.nup\n"
    "\n"
    "Writes the update package OUT.nup carrying the file PAYLOAD. Options take\n"
    "their value as the next argument or after \"=\" (--build=531).\n"
    "\n"
    "Header values (words have no blanks; N is a decimal 0 to 4294967295):\n"
    "  --type WORD           base_module, incremental_update or VELTO_FOR_...\n"
    "                        (required)\n"
    "  --version WORD        version text of the virus database\n"
    "  --build N             build of the virus database\n"
    "  --date WORD           release date\n"
    "  --app-min N           lowest environment build the base module works with\n"
    "  --app-opt N           highest environment build the base module is made for\n"
    "  --req-mod N           base module build an incremental update rests on\n"
    "  --app-build N         environment build an environment package brings\n"
    "  --platform WORD       platform of an environment package\n"
    "  --language WORD       language of an environment package\n"
    "  --setup WORD          setup program inside an environment package's archive\n"
    "  --display-name TEXT   human-readable name (blanks allowed)\n"
    "  --description TEXT    free description (blanks allowed)\n"
    "\n"
    "For damaged test packages (written instead of the computed values):\n"
    "  --filesize Z          Z is a decimal -2147483648 to 4294967295\n"
    "  --crc Z\n"
    "\n"
    "  -o FILE               the package to write; it is written beside FILE and\n"
    "                        renamed into place\n"
    "  -h, --help            print this text\n"
    "\n"
    "Only the options given become header lines. No value may hold CR or LF, and\n"
    "the header may not exceed 65519 bytes. mknup exits 0 on success, 1 on\n"
    "an error, 2 on a usage error.\n";

enum ValueKind { kWord, kNumber, kSignedNumber, kText };

// One header line: its key, option, kind and the value given (if any).
struct HeaderField {
    const char *key;
    const char *option;
    ValueKind kind;
    const char *value;
};

// The order of the lines: the numbers first, since their digits can hold no
// key name, "build" ahead of "app_build" (which contains it), then the
// words, and the free texts last, so that no value comes before the line of
// a key whose name it contains.
HeaderField fields[] = {
    {"build", "--build", kNumber, nullptr},
    {"app_min", "--app-min", kNumber, nullptr},
    {"app_opt", "--app-opt", kNumber, nullptr},
    {"req_mod", "--req-mod", kNumber, nullptr},
    {"app_build", "--app-build", kNumber, nullptr},
    {"filesize", "--filesize", kSignedNumber, nullptr},
    {"crc", "--crc", kSignedNumber, nullptr},
    {"type", "--type", kWord, nullptr},
    {"version", "--version", kWord, nullptr},
    {"date", "--date", kWord, nullptr},
    {"platform", "--platform", kWord, nullptr},
    {"language", "--language", kWord, nullptr},
    {"setup", "--setup", kWord, nullptr},
    {"display_name", "--display-name", kText, nullptr},
    {"description", "--description", kText, nullptr},
};

HeaderField *Field(const char *key) {
    for (HeaderField &f : fields)
        if (strcmp(f.key, key) == 0) return &f;
    return nullptr;
}

__attribute__((format(printf, 1, 0))) void VReport(const char *fmt, va_list ap) {
    fputs("mknup: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// Print "mknup: " and the message to standard error; return 1 (an error).
__attribute__((format(printf, 1, 2))) int Fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VReport(fmt, ap);
    va_end(ap);
    return 1;
}

// The same for a command line that cannot be used; return 2.
__attribute__((format(printf, 1, 2))) int UsageError(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    VReport(fmt, ap);
    va_end(ap);
    return 2;
}

// Parse a decimal number; signed_ok allows a leading "-". 0 when it is not
// one or lies outside -2147483648 (or 0) to 4294967295.
bool ParseDecimal(const char *s, bool signed_ok, long long *out) {
    const char *p = s;
    if (signed_ok && *p == '-') p++;
    if (*p == '\0' || strlen(p) > 10) return false;
    for (const char *q = p; *q; q++)
        if (*q < '0' || *q > '9') return false;
    long long v = strtoll(s, nullptr, 10);
    if (v > 4294967295LL || v < (signed_ok ? -2147483648LL : 0)) return false;
    *out = v;
    return true;
}

// Check one option's value against its kind; 0 when it fits, else the
// message already printed and 1.
int CheckValue(const HeaderField &f) {
    const char *v = f.value;
    if (strpbrk(v, "\r\n")) return Fail("%s: the value may not contain CR or LF", f.option);
    long long n;
    switch (f.kind) {
        case kWord:
            if (*v == '\0') return Fail("%s: the value is empty", f.option);
            if (strpbrk(v, " \t"))
                return Fail("%s: \"%s\" is read as a word and may not contain blanks or tabs",
                            f.option, v);
            break;
        case kNumber:
            if (!ParseDecimal(v, false, &n))
                return Fail("%s: \"%s\" is not a decimal number from 0 to 4294967295", f.option, v);
            break;
        case kSignedNumber:
            if (!ParseDecimal(v, true, &n))
                return Fail("%s: \"%s\" is not a decimal number from -2147483648 to 4294967295",
                            f.option, v);
            break;
        case kText:
            break;
    }
    return 0;
}

// Stream the payload through CRC-32 (and into out when out >= 0). Returns
// 0 or -1 with errno set.
int StreamFile(int in, int out, uint64_t *size, uint32_t *crc) {
    static char buf[1u << 20];
    size_t done = 0;
    *crc = 0;
    int r = stream_payload(in, 0, SIZE_MAX, buf, sizeof buf, crc, out, &done);
    *size = done;
    return r == kStreamOk ? 0 : -1;
}

// The header text, from its marker to the end of the data marker.
std::string BuildHeader() {
    std::string h = kNupInfoMarker;
    h += "\r\n";
    for (const HeaderField &f : fields) {
        if (!f.value) continue;
        h += f.key;
        h += '=';
        if (f.kind == kNumber || f.kind == kSignedNumber) {
            long long n = 0;
            ParseDecimal(f.value, f.kind == kSignedNumber, &n);
            h += std::to_string(n);
        } else {
            h += f.value;
        }
        h += "\r\n";
    }
    h.append(kNupDataMarker, kNupDataMarkerLen);
    return h;
}

// The keys the update applier reads, each by the first place its name
// occurs anywhere in the header.
const char *const kAppliedKeys[] = {"version",  "app_build", "app_min",  "app_opt",
                                    "build",    "crc",       "filesize", "language",
                                    "platform", "req_mod",   "type",     "setup"};

// Whether the position at lies in a line's value (after its "=").
bool InValue(const std::string &header, size_t at) {
    size_t line = header.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    return header.find('=', line) < at;
}

// Check the header as the update applier reads it: each key given must
// first occur at the start of its own line, and the name of a key not given
// may not occur followed by "=" inside another line's value (it would be
// read from there). A key not given whose name is part of another key's
// name ("build" in "app_build") reads that key's value; the format allows
// it. Returns 0, or prints the key misread and returns 1.
int CheckReadsBack(const std::string &header) {
    for (const char *key : kAppliedKeys) {
        size_t at = header.find(key);
        if (at == std::string::npos) continue;
        std::string own = std::string("\n") + key + "=";
        bool given = Field(key)->value != nullptr;
        bool misread = given ? at != header.find(own) + 1
                             : header.compare(at + strlen(key), 1, "=") == 0 && InValue(header, at);
        if (misread)
            return Fail(
                "a value contains \"%s\", so the update applier would misread the key "
                "%s; change that value",
                key, key);
    }
    return 0;
}

// Write header and payload to a new file beside out and rename it into
// place. Returns 0 or 1 (message printed).
int WritePackage(const char *out, const std::string &header, int payload, uint32_t crc) {
    t_new_file f;
    if (new_file_begin(&f, out) != 0)
        return Fail("cannot create a file beside %s: %s", out, strerror(errno));
    uint64_t size;
    uint32_t again;
    const char *what = nullptr;
    if (write_all(f.fd.get(), header.data(), header.size()) != 0 ||
        StreamFile(payload, f.fd.get(), &size, &again) != 0)
        what = strerror(errno);
    else if (again != crc)
        what = "the payload changed while it was read";
    else if (new_file_finish(&f, 0644, false) != kNewFileOk)
        what = strerror(errno);
    if (!what) return 0;
    new_file_discard(&f);
    return Fail("cannot write %s: %s", out, what);
}

}  // namespace

int main(int argc, char **argv) {
    const char *payload_path = nullptr;
    const char *out = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
        if (strcmp(arg, "-o") == 0) {
            if (++i >= argc) return UsageError("-o needs a file name");
            out = argv[i];
            continue;
        }
        if (strncmp(arg, "--", 2) != 0 || arg[2] == '\0') {
            if (arg[0] == '-' && arg[1] != '\0')
                return UsageError("unknown option %s (see mknup --help)", arg);
            if (payload_path) return UsageError("more than one payload file: %s", arg);
            payload_path = arg;
            continue;
        }
        std::string name(arg);
        const char *value = nullptr;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = arg + eq + 1;
            name.resize(eq);
        }
        HeaderField *f = nullptr;
        for (HeaderField &c : fields)
            if (name == c.option) f = &c;
        if (!f) return UsageError("unknown option %s (see mknup --help)", name.c_str());
        if (!value) {
            if (++i >= argc) return UsageError("%s needs a value", f->option);
            value = argv[i];
        }
        f->value = value;
        if (CheckValue(*f) != 0) return 1;
    }
    if (!Field("type")->value) return UsageError("--type is required (see mknup --help)");
    if (!payload_path) return UsageError("no payload file given (see mknup --help)");
    if (!out) return UsageError("no output file given: -o FILE");

    UniqueFd payload(open(payload_path, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!payload.valid() || fstat(payload.get(), &st) != 0)
        return Fail("cannot read %s: %s", payload_path, strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail("%s is not a regular file", payload_path);
    uint64_t size;
    uint32_t crc;
    if (StreamFile(payload.get(), -1, &size, &crc) != 0)
        return Fail("cannot read %s: %s", payload_path, strerror(errno));
    if (size > 2147483647u)
        return Fail("%s is larger than 2147483647 bytes, the most a package can carry",
                    payload_path);

    std::string size_text = std::to_string(size), crc_text = std::to_string(crc);
    if (!Field("filesize")->value) Field("filesize")->value = size_text.c_str();
    if (!Field("crc")->value) Field("crc")->value = crc_text.c_str();

    std::string header = BuildHeader();
    // The update applier reads headers from the first 65536 bytes only.
    if (header.size() > static_cast<size_t>(kHeaderReadLimit))
        return Fail("the header is %s bytes; it may not exceed 65519 (shorten --description)",
                    std::to_string(header.size() - kNupDataMarkerLen).c_str());
    if (CheckReadsBack(header) != 0) return 1;
    return WritePackage(out, header, payload.get(), crc);
}
