#include "index_signature.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include "download_result.h"
#include "fetch.h"
#include "fileutil.h"
#include "helpfunc.h"
#include "http.h"
#include "messages.h"
#include "texts.h"
#include "tmpfiles.h"

namespace {

// Fetch the signature into a new temporary file named after index_file;
// its name goes to sig_file. Returns the download result, its cause in
// cause.
int fetch_signature(const t_http_target *target, const char *index_path, const char *index_file,
                    char *sig_file, size_t size, t_dl_cause *cause) {
    char path[1200], name[kTmpPathSize + 8];
    cause_clear(cause);
    sig_file[0] = '\0';
    if (!sig_file_name(index_path, path, sizeof path) ||
        !sig_file_name(index_file, name, sizeof name))
        return kDownloadMalformedUrl;
    UniqueFd fd(create_tmp_file(name, sig_file, size));
    if (!fd.valid()) {
        sig_file[0] = '\0';
        return kDownloadError;
    }
    fd.reset();
    // The remote check's line shows the index's transfer alone.
    int was_quiet = set_quiet(1);
    int r = http_get(target, path, "", "", sig_file, cause);
    set_quiet(was_quiet);
    return r;
}

// The index's check against the fetched signature sig_file: the verdict.
t_sig_verdict verify_index(const char *index_file, const char *sig_file,
                           const t_sig_keyring *keys) {
    UniqueFd fd(open(index_file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return sig_verdict_of(kSigFileUnreadable, keys);
    return sig_check_fd(fd.get(), sig_file, keys);
}

}  // namespace

int check_index_signature(const t_http_target *target, const char *index_path,
                          const char *index_url, const char *index_file,
                          const t_sig_keyring *keys, bool required, t_index_trust *trust) {
    memset(trust, 0, sizeof *trust);
    strcpymax(trust->url, index_url, sizeof trust->url);
    char sig_file[kTmpPathSize + 16];
    t_dl_cause cause;
    int r = fetch_signature(target, index_path, index_file, sig_file, sizeof sig_file, &cause);
    if (r != kDownloadOk) {
        if (sig_file[0]) tmp_remove(sig_file);
        if (required) {
            print_message(TXT_REMOTE_FAILED);
            print_error(kLevelError, TXT_INDEX_NOT_SIGNED, index_url, failure_text(&cause, r));
            return -1;
        }
        // A server that signs no index answers 404; any other failure may
        // be a signature kept back on the way, which is worth a word.
        if (r != kDownloadNotFound)
            print_error(kLevelWarning, TXT_INDEX_TAKEN_UNSIGNED, index_url,
                        failure_text(&cause, r));
        return 0;
    }
    t_sig_verdict verdict = verify_index(index_file, sig_file, keys);
    tmp_remove(sig_file);
    if (verdict.result != kSigOk) {
        char why[kSigVerdictTextSize];
        sig_verdict_text(&verdict, why, sizeof why);
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_INDEX_REFUSED, index_url, why);
        return -1;
    }
    // Without its time a signed index could be an old one played again.
    if (verdict.timestamp < 0) {
        print_message(TXT_REMOTE_FAILED);
        print_error(kLevelError, TXT_INDEX_NO_TIMESTAMP, index_url);
        return -1;
    }
    trust->is_signed = 1;
    trust->timestamp = verdict.timestamp;
    strcpymax(trust->key_id, verdict.signed_by, sizeof trust->key_id);
    return 0;
}
