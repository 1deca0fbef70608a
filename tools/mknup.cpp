// mknup: build an update package (.nup) from a payload file and header
// values. The header is written in the order both readers need, filesize and
// crc are computed from the payload, and the result is read back with the
// update applier's own header parser before it is put in place. With
// --index the package's section goes into the update index of its
// directory, written as veltoumc writes a mirror's index.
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
#include <vector>

#include "atomicfile.h"
#include "fileutil.h"
#include "index.h"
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
    "  --index FILE          also write or update the update index FILE (admin.ver)\n"
    "                        of the directory OUT.nup is in: the package's section\n"
    "                        replaces the one of its kind (base module, incremental\n"
    "                        update, or its package name) or is added; the other\n"
    "                        sections stay as they are\n"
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

// ---- The update index -------------------------------------------------

// The value of a header option, or "" when it was not given.
const char *Value(const char *key) {
    const HeaderField *f = Field(key);
    return f && f->value ? f->value : "";
}

int32_t Number(const char *key) {
    long long n = 0;
    ParseDecimal(Value(key), false, &n);
    return static_cast<int32_t>(n);
}

// The section kind of a package of type `type`, and its name in the index.
int SectionOf(const std::string &type, std::string *name) {
    *name = type;
    if (type == kTypeBase) return kSectionBase;
    if (type == kTypeInc) return kSectionInc;
    return kSectionNup;
}

// The index section of the package just written to out (file_size bytes),
// as veltoumc writes the sections of a mirror's index: its file named
// relative to the index. Returns false when it cannot be formatted.
bool NewSection(const char *out, long long file_size, std::string *text) {
    t_nup r;
    memset(&r, 0, sizeof r);
    const char *slash = strrchr(out, '/');
    strncpy(r.file, slash ? slash + 1 : out, sizeof r.file - 1);
    strncpy(r.type, Value("type"), sizeof r.type - 1);
    strncpy(r.version, Value("version"), sizeof r.version - 1);
    strncpy(r.date, Value("date"), sizeof r.date - 1);
    strncpy(r.display_name, Value("display_name"), sizeof r.display_name - 1);
    strncpy(r.language, Value("language"), sizeof r.language - 1);
    strncpy(r.platform, Value("platform"), sizeof r.platform - 1);
    strncpy(r.description, Value("description"), sizeof r.description - 1);
    r.build = Number("build");
    r.app_build = Number("app_build");
    r.app_min = Number("app_min");
    r.app_opt = Number("app_opt");
    r.req_mod = Number("req_mod");
    r.disk_size = static_cast<int32_t>(file_size);
    std::string name;
    int kind = SectionOf(r.type, &name);
    char *data = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&data, &size);
    if (!mem) return false;
    int w = kind == kSectionBase ? kWriteBase : kind == kSectionInc ? kWriteInc : kWriteNup;
    bool ok = write_nup_info_to_adminver(mem, &r, w) == 0;
    ok = fclose(mem) == 0 && ok;
    if (ok) text->assign(data, size);
    free(data);
    return ok;
}

// One section of an index as it stands in the file: its kind, name and
// lines, kept as they are.
struct Section {
    int kind;  // kSection*; kSectionNone for the lines before the first header
    std::string name;
    std::string text;
};

// The sections of the index text.
std::vector<Section> Sections(const std::string &index) {
    std::vector<Section> sections(1, Section{kSectionNone, "", ""});
    size_t at = 0;
    while (at < index.size()) {
        size_t end = index.find('\n', at);
        end = end == std::string::npos ? index.size() : end + 1;
        std::string line = index.substr(at, end - at);
        std::string bare = line.substr(0, line.find_first_of("\r\n"));
        char name[kLineSize] = "";
        int kind = bare.size() < kLineSize ? prs_check_section(bare.c_str(), name) : kSectionNone;
        if (kind != kSectionNone) sections.push_back(Section{kind, name, ""});
        sections.back().text += line;
        at = end;
    }
    return sections;
}

// The index text with the package's section in place of the one of its
// kind, or added: a base module first, an incremental update after it, a
// package at the end.
std::string Merged(const std::string &index, const std::string &section) {
    std::string name;
    int kind = SectionOf(Value("type"), &name);
    std::vector<Section> sections = Sections(index);
    bool placed = false;
    for (Section &s : sections) {
        if (s.kind != kind || (kind == kSectionNup && s.name != name)) continue;
        s.text = placed ? "" : section;
        placed = true;
    }
    if (!placed) {
        size_t at = sections.size();
        if (kind != kSectionNup) {
            // After the lines before the first header, and the base module.
            at = 1;
            while (kind == kSectionInc && at < sections.size() && sections[at].kind == kSectionBase)
                at++;
        }
        sections.insert(sections.begin() + static_cast<long>(at), Section{kind, name, section});
    }
    std::string text;
    for (const Section &s : sections) {
        text += s.text;
        // A section kept as it was may end without the blank line that
        // closes it.
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    return text;
}

// Do a and b name files in the same directory?
bool SameDirectory(const char *a, const char *b) {
    std::string da(a), db(b);
    da = da.find('/') == std::string::npos ? "." : da.substr(0, da.rfind('/') + 1);
    db = db.find('/') == std::string::npos ? "." : db.substr(0, db.rfind('/') + 1);
    struct stat sa, sb;
    return stat(da.c_str(), &sa) == 0 && stat(db.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Write the package's section into the index file at path, in out's
// directory. Returns 0 or 1 (message printed).
int UpdateIndex(const char *path, const char *out) {
    struct stat st;
    std::string section;
    if (stat(out, &st) != 0 || !NewSection(out, st.st_size, &section))
        return Fail("cannot describe %s in %s: %s", out, path, strerror(errno));
    std::string index;
    UniqueFd in(open(path, O_RDONLY | O_CLOEXEC));
    if (!in.valid() && errno != ENOENT) return Fail("cannot read %s: %s", path, strerror(errno));
    char block[65536];
    for (ssize_t n; in.valid() && (n = read_full(in.get(), block, sizeof block)) != 0;) {
        if (n < 0) return Fail("cannot read %s: %s", path, strerror(errno));
        index.append(block, static_cast<size_t>(n));
    }
    std::string text = Merged(index, section);
    if (replace_file_atomic(path, text.data(), text.size(), 0644) != 0)
        return Fail("cannot write %s: %s", path, strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const char *payload_path = nullptr;
    const char *out = nullptr;
    const char *index = nullptr;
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
        if (strcmp(arg, "--index") == 0 || strncmp(arg, "--index=", 8) == 0) {
            if (arg[7] == '=')
                index = arg + 8;
            else if (++i >= argc)
                return UsageError("--index needs a file name");
            else
                index = argv[i];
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
    // The index names its packages relative to itself.
    if (index && !SameDirectory(index, out))
        return Fail("--index %s: the index must lie in the directory of %s", index, out);
    if (WritePackage(out, header, payload.get(), crc) != 0) return 1;
    return index ? UpdateIndex(index, out) : 0;
}
