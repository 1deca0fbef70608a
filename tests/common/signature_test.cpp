// The signature unit against keys and signatures made by the minisign
// program itself; every verdict on a single key is also asked of
// `minisign -V`, so the two readings of the format cannot drift apart.
#include "signature.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "fileutil.h"

namespace {

// Empty until SetUpTestSuite makes the directory, and left empty when minisign is not installed;
// TearDownTestSuite goes by that. Path() builds on it, so the tests that use files belong to the
// Signature fixture, while the SignatureText tests work on strings alone.
std::string g_dir;  // keys and files of the whole suite

// Everything left to read on f.
std::string ReadAll(FILE *f) {
    // Reads until fread returns 0, so the length need not be known beforehand and the same loop
    // serves a file in Slurp and a pipe in MinisignSays. An error ends it as the end of the file
    // does.
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// A file that cannot be opened reads as empty, the same as an empty one. EditSig and SetKeyId
// therefore check the number of lines before they use them.
std::string Slurp(const std::string &path) {
    UniqueFile f(fopen(path.c_str(), "rb"));
    return f.valid() ? ReadAll(f.get()) : std::string();
}

// The file is cut and rewritten in place, so a descriptor already open on it sees the new bytes.
// The assertions leave only this function: the calling test goes on after a failure here.
void Spit(const std::string &path, const std::string &data) {
    UniqueFile f(fopen(path.c_str(), "wb"));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), f.get()), data.size());
}

std::string Path(const std::string &name) {
    return g_dir + "/" + name;
}

// Returns the status from system(), 0 when the command succeeded. The command goes through the
// shell as one string, so names put into it must hold no blanks or shell characters; the names
// used here are plain.
int Shell(const std::string &cmd) {
    return system((cmd + " >/dev/null 2>&1").c_str());
}

// When the program is missing the shell itself exits with a non-zero status, so this needs no
// search of the PATH.
bool HaveMinisign() {
    return Shell("minisign -v") == 0;
}

// -W makes a key without a password. Otherwise minisign would ask for one here and again at each
// signing, and the suite could not run unattended.
void MakeKey(const std::string &name) {
    ASSERT_EQ(Shell("minisign -G -W -p " + Path(name + ".pub") + " -s " + Path(name + ".key")), 0);
}

// Sign file with key into sig; legacy selects the non-prehashed form.
void Sign(const std::string &key, const std::string &file, const std::string &sig,
          bool legacy = false, const std::string &comment = "release") {
    // The comment stands in single quotes, so it may hold blanks and tabs but no single quote. It
    // becomes the trusted comment, which the signature file's last line signs too. The default
    // holds no time, which VerdictCarriesTheTrustedCommentsTime relies on for its -1.
    ASSERT_EQ(Shell("minisign -S" + std::string(legacy ? " -l" : "") + " -s " + Path(key + ".key") +
                    " -m " + Path(file) + " -x " + Path(sig) + " -t '" + comment + "'"),
              0);
}

bool MinisignAccepts(const std::string &file, const std::string &sig, const std::string &pub) {
    return Shell("minisign -V -q -p " + Path(pub) + " -m " + Path(file) + " -x " + Path(sig)) == 0;
}

// The verdict of checking file against sig with the keys of pub.
t_sig_verdict Verdict(const std::string &file, const std::string &sig, const std::string &pub) {
    // The keys are loaded first, and a failure there is handed back as the verdict's result in an
    // otherwise zeroed struct. Callers so get one code to compare, whichever of the two steps
    // refused.
    t_sig_keyring ring;
    t_sig_verdict unloaded = {};
    unloaded.result = sig_load_keys(Path(pub).c_str(), &ring);
    if (unloaded.result != kSigOk) return unloaded;
    UniqueFd fd(open(Path(file).c_str(), O_RDONLY));
    return sig_check_fd(fd.get(), Path(sig).c_str(), &ring);
}

int Check(const std::string &file, const std::string &sig, const std::string &pub) {
    return Verdict(file, sig, pub).result;
}

// The same checks made the two other ways a program makes them without a
// read of its own: the file's bytes streamed through in uneven blocks as a
// reader that uses them passes them on, and the file's BLAKE2b-512 computed
// beforehand (which a legacy signature cannot use: the file is read then).
// Returns {streamed, from the digest}.
std::pair<int, int> OtherChecks(const std::string &file, const std::string &sig,
                                const std::string &pub) {
    // If the keys do not load there is nothing to stream or digest against, so both answers are
    // the loading error, as Verdict gives it.
    t_sig_keyring ring;
    int keys = sig_load_keys(Path(pub).c_str(), &ring);
    if (keys != kSigOk) return {keys, keys};
    const std::string data = Slurp(Path(file));
    t_sig_stream stream;
    t_sig_hash hash;
    EXPECT_EQ(sig_hash_begin(&hash), kSigOk);
    // When the signature file is missing or malformed, no data is fed in, yet sig_stream_finish is
    // still called below. It must then return the error met at the beginning: the cases "no
    // signature file" and "empty signature file" expect their own codes from it.
    if (sig_stream_begin(&stream, Path(sig).c_str()) == kSigOk) {
        // Blocks grow as 1, 10, 73, 514, 3601, 25210 bytes, so their ends fall at odd places
        // within the hash's own blocks. For the 200001 bytes of pkg.nup the seventh step would be
        // 176473 and is cut to the 170592 that remain. An empty file gets no update at all.
        for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 7 + 3) {
            size_t n = std::min(step, data.size() - at);
            sig_stream_update(&stream, data.data() + at, n);
        }
    }
    EXPECT_EQ(sig_hash_update(&hash, data.data(), data.size()), kSigOk);
    unsigned char digest[kSigDigestBytes];
    EXPECT_EQ(sig_hash_final(&hash, digest), kSigOk);
    UniqueFd fd(open(Path(file).c_str(), O_RDONLY));
    // The descriptor goes along with the digest because a legacy signature is made over the file's
    // bytes, not over their hash.
    return {sig_stream_finish(&stream, &ring).result,
            sig_check_digest(fd.get(), digest, Path(sig).c_str(), &ring).result};
}

// What `minisign -V` prints, standard error included.
std::string MinisignSays(const std::string &file, const std::string &sig, const std::string &pub) {
    // Without -q, unlike in MinisignAccepts, since the text is what is wanted here. The exit
    // status is dropped: the callers ask about signatures that minisign refuses.
    std::string cmd = "minisign -V -p " + Path(pub) + " -m " + Path(file) + " -x " + Path(sig);
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return std::string();
    std::string out = ReadAll(p);
    pclose(p);
    return out;
}

// The key ids minisign names when a signature's key is not the public
// key's: {the signature's, the public key's}, empty when it names none.
std::pair<std::string, std::string> MinisignKeyIds(const std::string &file, const std::string &sig,
                                                   const std::string &pub) {
    // The second phrase is found first and the signature's id is looked for backwards from it, so
    // other text printed earlier does no harm. The " is " inside the second phrase starts after at
    // and is not taken. The first id runs from behind " is " (4 characters) up to at, the second
    // from behind the phrase to the line's end.
    std::string said = MinisignSays(file, sig, pub);
    const std::string but = "\nbut the key id in the public key is ";
    size_t at = said.find(but), is = said.rfind(" is ", at);
    if (at == std::string::npos || is == std::string::npos) return {};
    size_t end = said.find('\n', at + but.size());
    return {said.substr(is + 4, at - is - 4), said.substr(at + but.size(), end - at - but.size())};
}

// A final line end does not add an empty last line, so a whole signature file gives exactly 4.
// Empty lines in between are kept, and a CR stays part of its line.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The key id minisign wrote into the comment of the public-key file name.
std::string CommentKeyId(const std::string &name) {
    // minisign ends the first line of a public-key file with the key id, so the last word is the
    // id as minisign itself prints it. Expected values taken from here do not depend on the code
    // under test.
    std::string comment = Lines(Slurp(Path(name)))[0];
    return comment.substr(comment.rfind(' ') + 1);
}

// Each line gets its end, the last one included, so Join(Lines(x)) gives back x when x ends in a
// newline. Another eol turns the same lines into a CR LF file.
std::string Join(const std::vector<std::string> &lines, const char *eol = "\n") {
    std::string s;
    for (const std::string &l : lines)
        s += l + eol;
    return s;
}

// EVP_DecodeBlock counts padding as zero bytes, so its length is a multiple of 3 and the "=" signs
// must be taken off again. A 74-byte signature is 100 characters with one "=": 75 bytes come out
// and 74 are kept. Without the second resize, Encode would write a longer line than the one read.
// The input must be valid base64.
std::string Decode(const std::string &b64) {
    std::string out(b64.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(b64.data()),
                            static_cast<int>(b64.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    size_t pad = b64.size() - b64.find_last_not_of('=') - 1;
    out.resize(out.size() - pad);
    return out;
}

// The extra byte is for the NUL that EVP_EncodeBlock writes behind the text; the resize drops it.
// 74 bytes need 4 * 25 = 100 characters, so the buffer is 101.
std::string Encode(const std::string &raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[0]),
                            reinterpret_cast<const unsigned char *>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Copy signature file from to `to`, changing its lines with edit.
void EditSig(const std::string &from, const std::string &to,
             const std::function<void(std::vector<std::string> &)> &edit) {
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature, at indexes 0 to 3. The count is checked before the edit, as edits index the lines
    // directly; an edit may itself change the count, as the case that cuts the file does.
    std::vector<std::string> lines = Lines(Slurp(Path(from)));
    ASSERT_EQ(lines.size(), 4u);
    edit(lines);
    Spit(Path(to), Join(lines));
}

// Copy the key or signature file from to `to` with id (kSigKeyIdBytes, as
// stored) in place of its key id.
void SetKeyId(const std::string &from, const std::string &to, const std::string &id) {
    // In key and signature files alike the second line starts with 2 algorithm bytes and then the
    // key id, so one function serves both. A key file has two lines and a signature file four,
    // hence the lower bound. The rest stays as it was, so the file is still well formed and only
    // its id differs. id must be full length or the bytes behind it would shift.
    std::vector<std::string> lines = Lines(Slurp(Path(from)));
    ASSERT_GE(lines.size(), 2u);
    std::string raw = Decode(lines[1]);
    raw.replace(2, kSigKeyIdBytes, id);
    lines[1] = Encode(raw);
    Spit(Path(to), Join(lines));
}

// Change byte at of the base64 line i of the lines.
void FlipByte(std::vector<std::string> &lines, size_t i, size_t at) {
    // Works on the decoded bytes and encodes them again, so the line keeps its length and remains
    // valid base64. A refusal then comes from the signature check and not from the parser.
    std::string raw = Decode(lines[i]);
    raw[at] ^= 0x01;
    lines[i] = Encode(raw);
}

// The keys and signatures are made once for the suite and shared by its tests, since each needs a
// run of minisign. Tests must leave these files alone and write their own under other names.
class Signature : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Returns before the directory is made; SetUp then skips each test of the fixture, so the
        // missing files are not touched.
        if (!HaveMinisign()) return;
        // An array and not a pointer to a literal, because mkdtemp writes the name it chose into
        // it.
        char tmpl[] = "/tmp/velto-signature-XXXXXX";
        g_dir = mkdtemp(tmpl);
        MakeKey("a");
        MakeKey("b");
        MakeKey("c");
        // The order counts: SeveralKeysInOneFile and the revocation test expect a's id before b's
        // in the verdict.
        Spit(Path("ab.pub"), Slurp(Path("a.pub")) + Slurp(Path("b.pub")));
        // Several hashing blocks and a short last one.
        std::string data;
        // The data is the same in every run. The unsigned product may wrap, and its top byte is
        // taken, so neighbouring bytes differ without a short plain pattern.
        for (unsigned i = 0; data.size() < 200001; i++)
            data += static_cast<char>(i * 2654435761u >> 24);
        data.resize(200001);
        Spit(Path("pkg.nup"), data);
        // Shares its first 1000 bytes with pkg.nup, so a check that looked only at the beginning
        // of a file would take one for the other.
        Spit(Path("other.nup"), data.substr(0, 1000) + "x");
        Spit(Path("empty.nup"), "");
        Sign("a", "pkg.nup", "pkg.hashed");
        Sign("a", "pkg.nup", "pkg.legacy", true);
        Sign("b", "pkg.nup", "pkg.by-b");
        Sign("a", "other.nup", "other.hashed");
        Sign("a", "other.nup", "other.legacy", true);
        Sign("a", "empty.nup", "empty.hashed");
        Sign("c", "pkg.nup", "pkg.by-c");
    }
    static void TearDownTestSuite() {
        if (!g_dir.empty()) Shell("rm -rf " + g_dir);
    }
    void SetUp() override {
        if (!HaveMinisign()) GTEST_SKIP() << "minisign not installed";
    }
};

// One row serves all the readers. expect is the exact code wanted from this unit, while minisign
// is asked only whether it accepts, which must be so just when expect is kSigOk.
struct Case {
    const char *name;
    const char *file, *sig, *pub;
    std::function<void()> prepare;  // makes sig, when it is not one of the suite's
    int expect;
};

TEST_F(Signature, VerdictsAgreeWithMinisign) {
    // The edit runs later, in the loop over the cases, when this lambda's parameters are gone; the
    // returned function therefore holds copies of them.
    auto edit = [](const char *from, const char *to,
                   std::function<void(std::vector<std::string> &)> f) {
        return [=] { EditSig(from, to, f); };
    };
    const Case cases[] = {
        {"prehashed", "pkg.nup", "pkg.hashed", "a.pub", nullptr, kSigOk},
        {"legacy", "pkg.nup", "pkg.legacy", "a.pub", nullptr, kSigOk},
        {"empty file", "empty.nup", "empty.hashed", "a.pub", nullptr, kSigOk},
        {"untrusted comment changed", "pkg.nup", "x1", "a.pub",
         edit("pkg.hashed", "x1", [](auto &l) { l[0] = "untrusted comment: anything"; }), kSigOk},
        {"CR LF line ends", "pkg.nup", "x2", "a.pub",
         [] { Spit(Path("x2"), Join(Lines(Slurp(Path("pkg.hashed"))), "\r\n")); }, kSigOk},
        {"another key", "pkg.nup", "pkg.by-b", "a.pub", nullptr, kSigUnknownKey},
        {"another key under this key's id", "pkg.nup", "x3", "a.pub",
         [] { SetKeyId("pkg.by-b", "x3", Decode(Lines(Slurp(Path("a.pub")))[1]).substr(2, 8)); },
         kSigMismatch},
        {"signature byte changed", "pkg.nup", "x4", "a.pub",
         edit("pkg.hashed", "x4", [](auto &l) { FlipByte(l, 1, 40); }), kSigMismatch},
        {"legacy signature byte changed", "pkg.nup", "x5", "a.pub",
         edit("pkg.legacy", "x5", [](auto &l) { FlipByte(l, 1, 73); }), kSigMismatch},
        {"algorithm changed to legacy", "pkg.nup", "x6", "a.pub",
         edit("pkg.hashed", "x6",
              [](auto &l) {
                  // "ED" becomes "Ed", a known algorithm, so the file still parses. The signature
                  // was made over the hash but is now checked against the file's bytes, hence a
                  // mismatch.
                  std::string raw = Decode(l[1]);
                  raw[1] = 'd';
                  l[1] = Encode(raw);
              }),
         kSigMismatch},
        {"unknown algorithm", "pkg.nup", "x7", "a.pub",
         edit("pkg.hashed", "x7",
              [](auto &l) {
                  // "XD" is no known algorithm, so this is refused as malformed before any
                  // signature is computed.
                  std::string raw = Decode(l[1]);
                  raw[0] = 'X';
                  l[1] = Encode(raw);
              }),
         kSigMalformed},
        {"cut after the signature", "pkg.nup", "x8", "a.pub",
         edit("pkg.hashed", "x8", [](auto &l) { l.resize(2); }), kSigMalformed},
        {"not base64", "pkg.nup", "x9", "a.pub",
         edit("pkg.hashed", "x9", [](auto &l) { l[1][10] = '*'; }), kSigMalformed},
        {"signature line shortened", "pkg.nup", "x10", "a.pub",
         edit("pkg.hashed", "x10", [](auto &l) { l[1] = Encode(Decode(l[1]).substr(0, 73)); }),
         kSigMalformed},
        {"no trusted comment line", "pkg.nup", "x11", "a.pub",
         edit("pkg.hashed", "x11", [](auto &l) { l[2] = "comment: release"; }), kSigMalformed},
        {"trusted comment changed", "pkg.nup", "x12", "a.pub",
         edit("pkg.hashed", "x12", [](auto &l) { l[2] = "trusted comment: releasf"; }),
         kSigCommentAltered},
        {"trusted comment lengthened", "pkg.nup", "x13", "a.pub",
         edit("pkg.legacy", "x13", [](auto &l) { l[2] += " "; }), kSigCommentAltered},
        {"global signature changed", "pkg.nup", "x14", "a.pub",
         edit("pkg.hashed", "x14", [](auto &l) { FlipByte(l, 3, 0); }), kSigCommentAltered},
        {"signature of another file", "pkg.nup", "other.hashed", "a.pub", nullptr, kSigMismatch},
        {"legacy signature of another file", "pkg.nup", "other.legacy", "a.pub", nullptr,
         kSigMismatch},
        {"file changed after signing", "pkg2.nup", "pkg.hashed", "a.pub",
         [] { Spit(Path("pkg2.nup"), Slurp(Path("pkg.nup")) + "\n"); }, kSigMismatch},
        {"no signature file", "pkg.nup", "missing", "a.pub", nullptr, kSigNoSignature},
        {"empty signature file", "pkg.nup", "x15", "a.pub", [] { Spit(Path("x15"), ""); },
         kSigMalformed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the checks, which all read the file it makes.
        if (c.prepare) c.prepare();
        int r = Check(c.file, c.sig, c.pub);
        EXPECT_EQ(r, c.expect) << sig_result_txt(r);
        EXPECT_EQ(MinisignAccepts(c.file, c.sig, c.pub), c.expect == kSigOk);
        // The verdict must not depend on how the bytes arrive, so the streamed and the digest form
        // have to give the same code, not merely refuse as well.
        std::pair<int, int> other = OtherChecks(c.file, c.sig, c.pub);
        EXPECT_EQ(other.first, c.expect) << "streamed: " << sig_result_txt(other.first);
        EXPECT_EQ(other.second, c.expect) << "from the digest: " << sig_result_txt(other.second);
    }
}

// Every key of the file is tried, and the verdict names them all besides
// the key that signed.
TEST_F(Signature, SeveralKeysInOneFile) {
    const std::string a = CommentKeyId("a.pub"), b = CommentKeyId("b.pub");
    const struct {
        const char *sig;
        int expect;
        std::string signed_by;
    } cases[] = {
        {"pkg.hashed", kSigOk, a},
        {"pkg.by-b", kSigOk, b},
        {"pkg.by-c", kSigUnknownKey, CommentKeyId("c.pub")},
        {"missing", kSigNoSignature, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sig);
        t_sig_verdict v = Verdict("pkg.nup", c.sig, "ab.pub");
        EXPECT_EQ(v.result, c.expect) << sig_result_txt(v.result);
        EXPECT_EQ(v.signed_by, c.signed_by);
        // Checked with ASSERT since the entries are indexed next. The count is 2 for the missing
        // signature too: the expected keys are named even when no signer is known.
        ASSERT_EQ(v.expected_count, 2);
        EXPECT_EQ(v.expected[0], a);
        EXPECT_EQ(v.expected[1], b);
    }
}

// A refusal can name both keys as `minisign -V` does: the id read as a
// little-endian number, in upper-case hex without leading zeros.
TEST_F(Signature, VerdictNamesBothKeyIdsAsMinisignDoes) {
    // The stored bytes ef cd ab 89 67 45 23 01 read as 0x0123456789ABCDEF and print as
    // 123456789ABCDEF, without the leading zero. 01 23 45 67 89 ab cd 00 gives CDAB8967452301,
    // where the whole zero byte goes. The lengths are given outright because a NUL among the bytes
    // would otherwise end the string.
    const struct {
        const char *name, *sig;
        std::string sig_id, pub_id;        // stored bytes put in place; empty: as made
        const char *signed_by, *expected;  // the ids as text where the case fixes them
    } cases[] = {
        {"keys made by minisign", "pkg.by-b", "", "", nullptr, nullptr},
        {"byte order", "pkg.hashed", std::string("\xef\xcd\xab\x89\x67\x45\x23\x01", 8), "",
         "123456789ABCDEF", nullptr},
        {"highest byte zero", "pkg.hashed", std::string("\x01\x23\x45\x67\x89\xab\xcd\x00", 8), "",
         "CDAB8967452301", nullptr},
        {"key id zero", "pkg.hashed", "", std::string(kSigKeyIdBytes, '\0'), nullptr, "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sig_id.empty())
            Spit(Path("ids.sig"), Slurp(Path(c.sig)));
        else
            SetKeyId(c.sig, "ids.sig", c.sig_id);
        if (c.pub_id.empty())
            Spit(Path("ids.pub"), Slurp(Path("a.pub")));
        else
            SetKeyId("a.pub", "ids.pub", c.pub_id);
        t_sig_verdict v = Verdict("pkg.nup", "ids.sig", "ids.pub");
        // The id alone decides this: a signature whose id is in no loaded key is refused as
        // unknown, even where, as with pkg.hashed, the key that made it is in the file under
        // another id.
        EXPECT_EQ(v.result, kSigUnknownKey) << sig_result_txt(v.result);
        ASSERT_EQ(v.expected_count, 1);
        std::pair<std::string, std::string> minisign =
            MinisignKeyIds("pkg.nup", "ids.sig", "ids.pub");
        // If minisign's wording were not recognised both ids would be empty; the test stops here
        // and shows what minisign printed.
        ASSERT_FALSE(minisign.first.empty()) << MinisignSays("pkg.nup", "ids.sig", "ids.pub");
        EXPECT_EQ(v.signed_by, minisign.first);
        EXPECT_EQ(v.expected[0], minisign.second);
        // Compared with fixed text besides minisign's, so these cases also pin down the notation
        // itself.
        if (c.signed_by) {
            EXPECT_STREQ(v.signed_by, c.signed_by);
        }
        if (c.expected) {
            EXPECT_STREQ(v.expected[0], c.expected);
        }
    }
}

TEST_F(Signature, KeyFilesThatHoldNoUsableKeyAreRefused) {
    std::string a = Slurp(Path("a.pub"));
    std::vector<std::string> lines = Lines(a);
    // The loop runs once more than kSigMaxKeys, so many is one key too long; the case "most keys"
    // drops the first copy and sits exactly at the limit. The copies are the same key, and each
    // counts.
    std::string many;
    for (int i = 0; i <= kSigMaxKeys; i++)
        many += a;
    // The cut key line keeps 52 of 56 characters, still whole groups of four, so it decodes to 39
    // bytes instead of 42 and is refused for its length. "ED" marks a prehashed signature and is
    // not accepted in a key. One bad line refuses the whole file, the good key before it included.
    struct {
        const char *name;
        std::string text;
        int expect;
    } cases[] = {
        {"bare key line", lines[1] + "\n", kSigOk},
        {"CR LF and blank lines", lines[0] + "\r\n\r\n" + lines[1] + "\r\n", kSigOk},
        {"no final line end", lines[0] + "\n" + lines[1], kSigOk},
        {"most keys", many.substr(a.size()), kSigOk},
        {"too many keys", many, kSigKeysMalformed},
        {"empty", "", kSigKeysMalformed},
        {"comment only", lines[0] + "\n", kSigKeysMalformed},
        {"key line cut", lines[0] + "\n" + lines[1].substr(0, 52) + "\n", kSigKeysMalformed},
        {"signature algorithm", lines[0] + "\n" + Encode("ED" + Decode(lines[1]).substr(2)) + "\n",
         kSigKeysMalformed},
        {"a damaged line after a good key", a + "garbage\n", kSigKeysMalformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Spit(Path("k.pub"), c.text);
        t_sig_keyring ring;
        EXPECT_EQ(sig_load_keys(Path("k.pub").c_str(), &ring), c.expect);
    }
    t_sig_keyring ring;
    EXPECT_EQ(sig_load_keys(Path("none.pub").c_str(), &ring), kSigKeysUnreadable);
}

// A key or signature file that is no regular file is unreadable at once: a
// FIFO at the name must not leave a cron job waiting for a writer.
TEST_F(Signature, NamesThatAreNoRegularFileAreUnreadable) {
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    // A directory can be opened for reading, so a successful open is not enough to tell it from a
    // file. Keys and signatures have separate codes, so the message can say which of the two is at
    // fault.
    for (const char *name : {"fifo", "dir"}) {
        SCOPED_TRACE(name);
        t_sig_keyring ring;
        EXPECT_EQ(sig_load_keys(Path(name).c_str(), &ring), kSigKeysUnreadable);
        t_signature sig;
        EXPECT_EQ(sig_load_signature(Path(name).c_str(), &sig), kSigUnreadable);
    }
}

// The check reads the open file from its start whatever its offset and
// leaves the offset alone, so the caller goes on reading the checked bytes.
TEST_F(Signature, ChecksTheOpenFileAndKeepsItsOffset) {
    t_sig_keyring ring;
    ASSERT_EQ(sig_load_keys(Path("a.pub").c_str(), &ring), kSigOk);
    for (const char *sig : {"pkg.hashed", "pkg.legacy"}) {
        SCOPED_TRACE(sig);
        // Written anew in each round, since the rename below leaves the other file under this
        // name.
        Spit(Path("open.nup"), Slurp(Path("pkg.nup")));
        UniqueFd fd(open(Path("open.nup").c_str(), O_RDONLY));
        ASSERT_TRUE(fd.valid());
        // Another file is put in its place by name after it was opened.
        Spit(Path("swap.nup"), Slurp(Path("other.nup")));
        // The open descriptor still refers to the original file, while the name now leads to one
        // the signature does not fit. kSigOk below shows that the bytes come from the descriptor.
        ASSERT_EQ(rename(Path("swap.nup").c_str(), Path("open.nup").c_str()), 0);
        ASSERT_EQ(lseek(fd.get(), 123, SEEK_SET), 123);
        EXPECT_EQ(sig_check_fd(fd.get(), Path(sig).c_str(), &ring).result, kSigOk);
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 123);
    }
    t_signature sig;
    ASSERT_EQ(sig_load_signature(Path("pkg.hashed").c_str(), &sig), kSigOk);
    std::string data = Slurp(Path("pkg.nup"));
    EXPECT_EQ(sig_verify_buffer(data.data(), data.size(), &sig, &ring), kSigOk);
    EXPECT_EQ(sig_verify_buffer(data.data(), data.size() - 1, &sig, &ring), kSigMismatch);
    // Built from pointer and length, so the test does not count on a NUL behind the comment.
    EXPECT_EQ(std::string(sig.trusted_comment, sig.trusted_len), "release");
}

TEST_F(Signature, LegacyFormRefusesFilesAboveItsLimit) {
    t_sig_keyring ring;
    ASSERT_EQ(sig_load_keys(Path("a.pub").c_str(), &ring), kSigOk);
    std::string big = Path("big.nup");
    UniqueFd fd(open(big.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd.valid());
    // Makes a file one byte above the limit without writing its content. The legacy signature
    // would not match it either, so kSigTooLarge also shows that the size is looked at before the
    // signature.
    ASSERT_EQ(ftruncate(fd.get(), kSigLegacyMaxBytes + 1), 0);
    EXPECT_EQ(sig_check_fd(fd.get(), Path("pkg.legacy").c_str(), &ring).result, kSigTooLarge);
    // The prehashed form streams, so the same size is only a mismatch.
    EXPECT_EQ(sig_check_fd(fd.get(), Path("pkg.hashed").c_str(), &ring).result, kSigMismatch);
    // A check streamed through keeps no more of the file than the limit.
    t_sig_stream stream;
    ASSERT_EQ(sig_stream_begin(&stream, Path("pkg.legacy").c_str()), kSigOk);
    std::string block(1 << 20, 'x');
    // Runs while done is still at the limit, so the total passed on ends above it whatever the
    // block size. The updates' results are not looked at; the refusal has to come from
    // sig_stream_finish.
    for (long done = 0; done <= kSigLegacyMaxBytes; done += static_cast<long>(block.size()))
        sig_stream_update(&stream, block.data(), block.size());
    EXPECT_LE(stream.cap, static_cast<size_t>(kSigLegacyMaxBytes));
    EXPECT_EQ(sig_stream_finish(&stream, &ring).result, kSigTooLarge);
    unlink(big.c_str());
}

// velto.revoked takes keys out of the ring by id, and a signature by one of
// them is refused as revoked, not as unknown: the administrator sees why.
TEST_F(Signature, RevokedKeysAreRefusedThoughTheKeyFileListsThem) {
    const std::string a = CommentKeyId("a.pub"), b = CommentKeyId("b.pub");
    // A key's absence from the ring does not hide its revocation: c is not in ab.pub, yet its
    // signature is refused as revoked and the expected keys stay a and b. With a revoked, only b
    // is still expected. Where load is an error, sig is null and no file is checked.
    const struct {
        const char *name;
        std::string revoked;  // the file's text; "-": no file
        int load;
        const char *sig;
        int expect;
        std::vector<std::string> expected;
    } cases[] = {
        {"no file", "-", kSigOk, "pkg.hashed", kSigOk, {a, b}},
        {"empty file", "", kSigOk, "pkg.hashed", kSigOk, {a, b}},
        {"the other key", Slurp(Path("b.pub")), kSigOk, "pkg.hashed", kSigOk, {a}},
        {"the signing key", Slurp(Path("a.pub")), kSigOk, "pkg.hashed", kSigKeyRevoked, {b}},
        {"a key the file does not list", Slurp(Path("c.pub")), kSigOk, "pkg.by-c",
         kSigKeyRevoked, {a, b}},
        {"every key", Slurp(Path("ab.pub")), kSigAllKeysRevoked, nullptr, 0, {}},
        {"damaged", "garbage\n", kSigRevokedMalformed, nullptr, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name, so what the previous case wrote must go before the case
        // "no file" can mean what it says.
        unlink(Path("velto.revoked").c_str());
        if (c.revoked != "-") Spit(Path("velto.revoked"), c.revoked);
        // A fresh ring for each case, because loading the revoked ids takes keys out of it.
        t_sig_keyring ring;
        ASSERT_EQ(sig_load_keys(Path("ab.pub").c_str(), &ring), kSigOk);
        ASSERT_EQ(sig_load_revoked(Path("velto.revoked").c_str(), &ring), c.load);
        if (!c.sig) continue;
        UniqueFd fd(open(Path("pkg.nup").c_str(), O_RDONLY));
        t_sig_verdict v = sig_check_fd(fd.get(), Path(c.sig).c_str(), &ring);
        EXPECT_EQ(v.result, c.expect) << sig_result_txt(v.result);
        ASSERT_EQ(v.expected_count, static_cast<int>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); i++)
            EXPECT_EQ(v.expected[i], c.expected[i]);
    }
    ASSERT_EQ(mkdir(Path("revoked-dir").c_str(), 0700), 0);
    t_sig_keyring ring;
    ASSERT_EQ(sig_load_keys(Path("ab.pub").c_str(), &ring), kSigOk);
    // A missing file is fine and means that nothing is revoked, but something at the name that
    // cannot be read as a file is an error, so revocations are not silently passed over.
    EXPECT_EQ(sig_load_revoked(Path("revoked-dir").c_str(), &ring), kSigRevokedUnreadable);
    unlink(Path("velto.revoked").c_str());
}

// The time a signature was made, as minisign writes it into its trusted
// comment, comes with a valid verdict only.
TEST_F(Signature, VerdictCarriesTheTrustedCommentsTime) {
    t_sig_keyring ring;
    ASSERT_EQ(sig_load_keys(Path("a.pub").c_str(), &ring), kSigOk);
    Sign("a", "pkg.nup", "stamped", false, "timestamp:1797639285\tfile:admin.ver");
    UniqueFd fd(open(Path("pkg.nup").c_str(), O_RDONLY));
    EXPECT_EQ(sig_check_fd(fd.get(), Path("stamped").c_str(), &ring).timestamp, 1797639285);
    EXPECT_EQ(sig_check_fd(fd.get(), Path("pkg.hashed").c_str(), &ring).timestamp, -1);
    // minisign's own comment carries the time it signed.
    ASSERT_EQ(Shell("minisign -S -s " + Path("a.key") + " -m " + Path("pkg.nup") + " -x " +
                    Path("default")),
              0);
    // Read after the signing, so the signature's time cannot be later; the 60 seconds leave room
    // for a slow machine.
    int64_t now = static_cast<int64_t>(time(nullptr));
    t_sig_verdict v = sig_check_fd(fd.get(), Path("default").c_str(), &ring);
    EXPECT_LE(v.timestamp, now);
    EXPECT_GE(v.timestamp, now - 60);
    t_sig_keyring other;
    ASSERT_EQ(sig_load_keys(Path("b.pub").c_str(), &other), kSigOk);
    // The comment does hold a time, but the key is not in this ring, so the verdict withholds it.
    EXPECT_EQ(sig_check_fd(fd.get(), Path("stamped").c_str(), &other).timestamp, -1);
}

// The field counts at the start of the comment or after a blank or tab, so "mytimestamp:" is no
// match. At least one digit must follow. A value above INT64_MAX gives -1, the same as no field,
// and is not cut to fit.
TEST(SignatureText, CommentTimestamps) {
    const struct {
        const char *comment;
        int64_t want;
    } cases[] = {
        {"timestamp:1797639285\tfile:admin.ver\thashed", 1797639285},
        {"timestamp:0", 0},
        {"release 5.40 timestamp:17", 17},
        {"file:a\ttimestamp:42", 42},
        {"mytimestamp:42", -1},
        {"timestamp:", -1},
        {"timestamp:x12", -1},
        {"timestamp:9223372036854775807", INT64_MAX},
        {"timestamp:9223372036854775808", -1},
        {"timestamp:123456789012345678901234567890", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(sig_comment_timestamp(c.comment, strlen(c.comment)), c.want);
    }
    // Only the given length is read: no NUL needs to end it.
    const char cut[] = "timestamp:12345";
    // "timestamp:" takes 10 characters, so a length of 12 leaves the digits 12 of 12345.
    EXPECT_EQ(sig_comment_timestamp(cut, 12), 12);
}

// The ids are joined by commas with "or" before the last, and an empty list reads "no key". They
// are set by hand, so no keys or files are needed.
TEST(SignatureText, VerdictNamesTheReasonAndTheKeys) {
    t_sig_verdict v = {};
    v.result = kSigUnknownKey;
    snprintf(v.signed_by, sizeof v.signed_by, "%s", "339745D11DCB5C08");
    const char *ids[] = {"F300AC5B1D97E0FA", "1A2B3C", "ABCDEF0123456789"};
    const struct {
        int count;
        const char *want;
    } cases[] = {
        {0, "signed by a key not in the public-key file (key id 339745D11DCB5C08, expected no "
            "key)"},
        {1, "signed by a key not in the public-key file (key id 339745D11DCB5C08, expected "
            "F300AC5B1D97E0FA)"},
        {2, "signed by a key not in the public-key file (key id 339745D11DCB5C08, expected "
            "F300AC5B1D97E0FA or 1A2B3C)"},
        {3, "signed by a key not in the public-key file (key id 339745D11DCB5C08, expected "
            "F300AC5B1D97E0FA, 1A2B3C or ABCDEF0123456789)"},
    };
    for (const auto &c : cases) {
        v.expected_count = c.count;
        for (int i = 0; i < c.count; i++)
            snprintf(v.expected[i], sizeof v.expected[i], "%s", ids[i]);
        char out[kSigVerdictTextSize];
        sig_verdict_text(&v, out, sizeof out);
        EXPECT_STREQ(out, c.want);
    }
    v.result = kSigNoSignature;
    // With no signer known, the "key id" part is left out and only the expected key is named.
    v.signed_by[0] = '\0';
    v.expected_count = 1;
    char out[kSigVerdictTextSize], small[20];
    sig_verdict_text(&v, out, sizeof out);
    EXPECT_STREQ(out, "signature file missing (expected F300AC5B1D97E0FA)");
    sig_verdict_text(&v, small, sizeof small);
    // A buffer of 20 holds 19 characters and the NUL: the text is cut but still ended.
    EXPECT_STREQ(small, "signature file miss");
    // Every id the verdict can hold fits.
    v.result = kSigKeyRevoked;
    snprintf(v.signed_by, sizeof v.signed_by, "%s", "FFFFFFFFFFFFFFFF");
    v.expected_count = kSigMaxKeys;
    for (int i = 0; i < kSigMaxKeys; i++)
        snprintf(v.expected[i], sizeof v.expected[i], "%s", "FFFFFFFFFFFFFFFF");
    sig_verdict_text(&v, out, sizeof out);
    // The closing bracket is written last, so finding it shows that kSigVerdictTextSize holds the
    // text with kSigMaxKeys ids of 16 digits, the longest a 64-bit id can be.
    EXPECT_EQ(out[strlen(out) - 1], ')');
}

// The whole file name is replaced, not just its ending: keys.pub also leads to velto.revoked. The
// directory part has 17 characters and the name 13, so 31 bytes with the NUL just fit, and with 30
// the function returns 0.
TEST(SignatureText, RevokedFileLiesBesideTheKeyFile) {
    char out[64];
    ASSERT_EQ(sig_revoked_file_name("/usr/local/velto/velto.pub", out, sizeof out), 1);
    EXPECT_STREQ(out, "/usr/local/velto/velto.revoked");
    ASSERT_EQ(sig_revoked_file_name("keys.pub", out, sizeof out), 1);
    EXPECT_STREQ(out, "velto.revoked");
    EXPECT_EQ(sig_revoked_file_name("/usr/local/velto/velto.pub", out, 31), 1);
    EXPECT_EQ(sig_revoked_file_name("/usr/local/velto/velto.pub", out, 30), 0);
}

TEST(SignatureText, EveryResultHasItsOwnText) {
    for (int r = 0; r < kSigResultCount; r++) {
        SCOPED_TRACE(r);
        ASSERT_NE(sig_result_txt(r), nullptr);
        // Compares each text with those before it, so each pair is met once; a result added
        // without its own text would share the fallback or another's and fail here. The fallback
        // also answers for values just outside the range on both sides.
        for (int o = 0; o < r; o++)
            EXPECT_STRNE(sig_result_txt(r), sig_result_txt(o));
    }
    EXPECT_STREQ(sig_result_txt(kSigResultCount), "unknown signature error");
    EXPECT_STREQ(sig_result_txt(-1), "unknown signature error");
}

}  // namespace
