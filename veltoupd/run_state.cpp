#include "run_state.h"

char this_file[1024];
char oddelovac[2] = "/";
t_parms parms;
t_act_ver act_ver;
t_upd_info inc_ver, mod_ver, app_ver;
