// Business store: protected platform values in a file only its owner can read.
#include "business.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "autolog.h"
#include "dirutils.h"
#include "ini_file.h"
#include "str_util.h"

static const char* business_path(char* buf, size_t size)
{
    return dirutils_platform_path(nullptr, "LUM_BUSINESS_FILE", "/etc/lum/business.ini", buf, size);
}

// Values are never logged: the store holds connection URIs with passwords.
int get_business_value(const char* group, const char* key, int a, int b, char* buf, size_t size)
{
    (void)a;
    (void)b;
    if (buf && size) buf[0] = '\0';
    if (!group || !key || !buf || size == 0) return -3;
    char pbuf[4096];
    const char* path = business_path(pbuf, sizeof(pbuf));
    if (!path) return -1;
    // The checks look at the very file we read (fstat on our descriptor), and a symbolic link
    // is not followed: it could point anywhere.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            LOG_OUT(ET_WARN, "business store %s is a symbolic link, refused", path);
            return -2;
        }
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        LOG_OUT(ET_WARN, "business store %s is not a regular file, refused", path);
        close(fd);
        return -2;
    }
    if ((st.st_mode & 077) != 0 || (st.st_uid != 0 && st.st_uid != geteuid())) {
        LOG_OUT(ET_WARN, "business store %s is open to other users (mode %03o), refused", path,
                static_cast<unsigned>(st.st_mode & 0777));
        close(fd);
        return -2;
    }
    FILE* fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return -1;
    }
    ini_file* ini = ini_file_load_fp(fp);
    fclose(fp);
    if (!ini) return -1;
    const char* v = ini_file_get(ini, group, key);
    int rc = -3;
    if (v) {
        str_strlcpy(buf, v, size);
        rc = 0;
    }
    ini_file_free(ini);
    return rc;
}
