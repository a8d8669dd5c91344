// The ini reader: sections with slashes, comments, duplicates, long values, unparsable files, and
// files that cannot be read (a directory, an I/O error, a read that fails part-way).
#include "ini_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform_fixture.h"

using platform_test::TempDir;
namespace fs = std::filesystem;

namespace {

using IniFile = TempDir;

TEST_F(IniFile, SectionsWithSlashesCommentsAndDuplicates)
{
    std::string p = write("a.ini",
                          "top = 1\n"
                          "[/gray/white_agent/]\n"
                          "0 = 1001\n"
                          "  1 = 1002\n"  // indented: a key, not a continuation of "0"
                          "; comment\n"
                          "# comment\n"
                          "[common]\n"
                          "magic = 7\n"
                          "magic = 8\n"
                          "url = mongodb://u:p@h:27017/db?a=1;b=2\n"
                          "[empty]\n"
                          "long = " +
                              std::string(600, 'x') + "\n");
    ini_file* ini = ini_file_load(p.c_str());
    ASSERT_NE(ini, nullptr);
    EXPECT_STREQ(ini_file_get(ini, "", "top"), "1");
    EXPECT_STREQ(ini_file_get(ini, "/gray/white_agent/", "0"), "1001");
    EXPECT_STREQ(ini_file_get(ini, "/gray/white_agent/", "1"), "1002");
    EXPECT_STREQ(ini_file_get(ini, "common", "magic"), "8");
    EXPECT_STREQ(ini_file_get(ini, "common", "url"), "mongodb://u:p@h:27017/db?a=1;b=2");
    EXPECT_EQ(ini_file_get(ini, "empty", "long"), std::string(600, 'x'));
    EXPECT_EQ(ini_file_get(ini, "common", "missing"), nullptr);
    EXPECT_EQ(ini_file_get(ini, "nosuch", "magic"), nullptr);
    ini_file_free(ini);

    EXPECT_EQ(ini_file_load((dir_ + "/none.ini").c_str()), nullptr);
    EXPECT_EQ(ini_file_load(write("bad.ini", "[s]\nno equals sign here\n").c_str()), nullptr);
}

// A stream that yields `text` and then fails like a disk that cannot read the next sector.
struct FailingStream {
    std::string text;
    size_t pos = 0;
};

ssize_t failing_read(void* cookie, char* buf, size_t size)
{
    FailingStream* s = static_cast<FailingStream*>(cookie);
    if (s->pos >= s->text.size()) {
        errno = EIO;
        return -1;
    }
    size_t n = std::min(size, s->text.size() - s->pos);
    memcpy(buf, s->text.data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
}

TEST_F(IniFile, AFileThatCannotBeReadIsNotAnEmptyFile)
{
    fs::create_directory(dir_ + "/dir.ini");
    fs::create_symlink("/proc/self/mem", dir_ + "/eio.ini");  // reading at offset 0 fails with EIO
    const struct {
        const char* name;
        int err;
    } cases[] = {{"dir.ini", EISDIR}, {"eio.ini", EIO}, {"none.ini", ENOENT}};
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(ini_file_load((dir_ + "/" + c.name).c_str()), nullptr) << c.name;
        EXPECT_EQ(errno, c.err) << c.name << ": " << strerror(errno);
    }
    errno = 0;
    EXPECT_EQ(ini_file_load(write("bad.ini", "[s]\nno equals sign here\n").c_str()), nullptr);
    EXPECT_EQ(errno, EINVAL);

    // Keys read before the failure are not a file: half a configuration would give the rest
    // their defaults.
    FailingStream stream{"[/common]\nmagic = 8\n"};
    FILE* fp = fopencookie(&stream, "r", cookie_io_functions_t{failing_read, nullptr, nullptr, nullptr});
    ASSERT_NE(fp, nullptr);
    errno = 0;
    EXPECT_EQ(ini_file_load_fp(fp), nullptr);
    EXPECT_EQ(errno, EIO);
    fclose(fp);
}

}  // namespace
