// veltoumc: the settings record of one run and its defaults. The record
// belongs to the main flow, which passes it, or the part a unit needs,
// down. Uses timeouts and common/.
#ifndef VELTO_VELTOUMC_SETTINGS_H
#define VELTO_VELTOUMC_SETTINGS_H

#include "tcpsocket.h"
#include "timeouts.h"

// The credentials sent with package downloads.
struct t_credentials {
    char user[512];
    char password[512];
};

// How the client connects.
struct t_net_setup {
    char cacert[1024];       // CA file trusted for https://, empty: the system's store
    char proxy[1024];        // proxy URL given as an option, over the environment's
    char noproxy;            // no proxy at all, whatever the environment says
    t_timeouts timeouts;     // from the environment
    t_addr_memo *addresses;  // the addresses that answered in this run, owned by the run's
                             // owner; null: none are kept
};

// The settings of one run. Texts hold at most their width - 1 characters.
struct t_setup {
    char query;    // list the server's packages only
    char verbose;  // detailed listing in query mode
    char quiet;    // no progress messages
    char check;    // only tell what would be downloaded
    char help;     // show the usage text and stop
    char readfrom[1024];
    t_credentials login;     // from the options, .netrc or the auth file
    char server[1024];       // host of the update server (after the split)
    char server_path[1024];  // path of the directory holding admin.ver
    char authfile[512];
    char pubkey[1024];        // minisign public-key file (--pubkey), or empty
    char signed_index;        // --signed-index: an index without a valid signature is refused
    char current_path[1024];  // value of %CurrentPath%, ends in "/"
    char current_disk[1024];  // value of %CurrentDisk%, ends in "/"
    char server_scheme;       // kScheme* of the server setting (after the split)
    t_net_setup net;
    char retry[16];    // --retry: further tries of a download that failed in a way that may pass
    char resume;       // --resume: keep what a broken package download received, and continue it
    char offer[1024];  // --offer: file told what the server's index offers, or empty
    char max_age[16];  // --max-age: days a database offered may be old without a warning
    int retries;       // --retry as a number (main flow), 0 when not given
    int max_age_days;  // --max-age as a number (main flow), 0: no warning
};

// URL schemes: the server setting's and a package URL's.
enum { kSchemeHttp = 0, kSchemeHttps = 1, kSchemeOther = 2 };

// Put the defaults into s before the options are parsed: switches off,
// texts empty, the vendor's server, the time limits of the environment.
void set_default_setup(t_setup *s);

// The connection defaults into net: no proxy named (the environment's
// applies), the system's trust store, the time limits of the environment,
// no addresses kept.
void set_default_net(t_net_setup *net);

#endif
