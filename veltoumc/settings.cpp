// The defaults of veltoumc's settings record.
#include "settings.h"

#include <string.h>

#include "helpfunc.h"

void set_default_net(t_net_setup *net) {
    memset(net, 0, sizeof *net);
    net->timeouts = timeouts_from_env();
}

void set_default_setup(t_setup *s) {
    memset(s, 0, sizeof *s);
    strcpymax(s->server, VELTO_UPDATE_SERVER, sizeof s->server);
    strcpymax(s->server_path, "/", sizeof s->server_path);
    set_default_net(&s->net);
}
