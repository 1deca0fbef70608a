// The URL handling of the package download: variable expansion, URL
// splitting and the server setting.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "fetch.h"
#include "index.h"
#include "settings.h"

struct UrlCase {
    const char *url;
    int result;
    const char *server, *path, *file;
};

TEST(Urls, ExpandAndSplit) {
    t_setup s;
    set_default_setup(&s);
    strcpy(s.current_path, "http://h:8080/upd_info/");
    strcpy(s.current_disk, "http://h:8080/");
    const UrlCase cases[] = {
        {"%CurrentPath%/mod_base.nup", 0, "h:8080", "/upd_info/", "mod_base.nup"},
        {"%currentpath%mod_base.nup", 0, "h:8080", "/upd_info", "mod_base.nup"},
        {"%CURRENTDISK%a/b.nup", 0, "h:8080", "/a", "b.nup"},
        {"%CurrentDisk%%CurrentPath%", 0, "h:8080", "/http://h:8080/upd_info/", ""},
        {"http://h/a/b/", 0, "h", "/a/b/", ""},
        {"http://h/mod_base.nup", 0, "h", "/mod_base.nup", ""},
        {"http://h", 0, "h", "/", ""},
        {"http://h/100%/x.nup", 0, "h", "/100%", "x.nup"},
        {"ftp://h/x.nup", -1, "", "", ""},
        {"HTTP://h/x.nup", -1, "", "", ""},
        {"", -1, "", "", ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        char server[kUrlPartSize] = "", path[kUrlPartSize] = "", file[kUrlPartSize] = "";
        int r = parse_url(&s, c.url, server, path, file);
        EXPECT_EQ(r, c.result);
        EXPECT_STREQ(server, c.server);
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(file, c.file);
    }
    std::string long_url = "http://h/" + std::string(300, 'a') + "/x.nup";
    char server[kUrlPartSize] = "", path[kUrlPartSize] = "", file[kUrlPartSize] = "";
    EXPECT_EQ(parse_url(&s, long_url.c_str(), server, path, file), -1);  // refused, not cut
    char small[8];
    EXPECT_EQ(replace_variables(&s, "%CurrentDisk%", small, sizeof small), -1);
    EXPECT_STREQ(small, "http://");
}

TEST(Urls, ServerSetting) {
    struct Case {
        const char *setting, *server, *path;
    };
    const Case cases[] = {
        {"update.example", "update.example", "/"},
        {"http://127.0.0.1:8080/mirror", "127.0.0.1:8080", "/mirror"},
        {"host/a/b/", "host", "/a/b/"},
        {"http://", "", "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting);
        char server[64], path[64];
        get_server_from_url(c.setting, server, sizeof server);
        get_path_from_url(c.setting, path, sizeof path);
        EXPECT_STREQ(server, c.server);
        EXPECT_STREQ(path, c.path);
    }
}
