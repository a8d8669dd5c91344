// The manifest loaders on small fixture files: processing order, which errors are fatal for a
// type, and which version each record ends up with.
#include "dist_fixture.h"

using namespace dist_test;

namespace {

// Writes small JSON manifests into the fixture's directories, hands them to the agent, virus,
// patch, IOA and IOC loaders, and checks the return value, the records and the log. A loader fills
// a vector of package_info_t that describe() flattens to text, so one comparison covers order,
// path and both versions. A second load within a test starts from a cleared vector, so that it is
// judged on its own records. The last test copies the sample installation into the fixture instead
// and runs the loaders found in load_func_map over it.
class ManifestTest : public DistTest {};

// "path version total_version" of every record, in vector order.
std::vector<std::string> describe(const std::vector<package_info_t>& v)
{
    // An empty total_version still leaves the separating blank, so expected strings such as
    // "packages/agent/win.tgz 3.6.3 " end in one.
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.package_path + " " + p.version + " " + p.total_version);
    return out;
}

// The order matters: the patch test writes the arrays in this order and expects the first name in
// record 0 and the last in record 6.
const std::string PATCH_ARRAYS[] = {"patchdbs",          "linux_patchdbs",        "app_patchdbs",
                                    "domestic_patchdbs", "domestic_app_patchdbs", "fix_gch",
                                    "agent_gch_script"};

// Two manifests are written and six "no exist" messages are expected, while the load still returns
// 0: an absent agent manifest is reported and passed over.
TEST_F(ManifestTest, AgentManifestsMissingAreWarningsAndTheOrderIsFromTheLastName)
{
    write_file(packages("agent.json"), "{\"components\":[" + entry("lin", "packages/agent/lin.tgz", "m1", "3.6.1") +
                                           "," + entry("tool", "packages/extra/tool_1.2.tgz", "m2", "3.6.1") + "]}");
    write_file(packages("agent_win.json"), "{\"components\":[" + entry("win", "packages/agent/win.tgz", "m3") + "]}");
    LogCapture cap;
    std::vector<package_info_t> v;
    ASSERT_EQ(load_component_data(v), 0);
    EXPECT_EQ(cap.count("no exist"), 6);
    EXPECT_TRUE(cap.contains("load_component_data json_path " + packages("agent_loongarch64.json") + " no exist"));
    // agent_win.json comes before agent.json; no version gives the Windows 32-bit agent version;
    // an "extra" path gives "extra"; total_version stays empty for the reconciliation to fill.
    EXPECT_EQ(describe(v), (std::vector<std::string>{"packages/agent/win.tgz 3.6.3 ", "packages/agent/lin.tgz 3.6.1 ",
                                                     "packages/extra/tool_1.2.tgz extra "}));
    // This message belongs to win, the one entry written without a version; lin and tool both
    // carry 3.6.1.
    EXPECT_TRUE(cap.contains("Failed to parse version, use current version"));
    // A manifest knows nothing of registrations, so a freshly loaded record must not carry a task
    // id.
    for (const auto& p : v) {
        EXPECT_EQ(p.type, 1u);
        EXPECT_EQ(p.hash_type, 1u);
        EXPECT_TRUE(p.task_id.empty());
    }
    EXPECT_EQ(v[0].package_name, "win");
    EXPECT_EQ(v[0].package_md5, "m3");
}

// Two kinds of damage are told apart: text that is not JSON costs only that file, while a file
// that parses but has no "components" array makes the whole load return -1.
TEST_F(ManifestTest, AgentManifestStructureErrorIsFatalUnreadableFileIsNot)
{
    write_file(packages("agent.json"), "{\"components\":[" + entry("a", "a.tgz", "m") + "]}");
    write_file(packages("agent_dom.json"), "{ not json");
    LogCapture cap;
    std::vector<package_info_t> v;
    EXPECT_EQ(load_component_data(v), 0);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_TRUE(cap.contains("json load file (" + packages("agent_dom.json") + ") failed with "));

    // agent.json is still good and agent_dom.json was just shown to be tolerated, so the -1 below
    // can only come from this file.
    write_file(packages("agent_win.json"), "{\"packages\":[]}");
    v.clear();
    EXPECT_EQ(load_component_data(v), -1);
    EXPECT_TRUE(cap.contains("Failed to parse components array"));
}

TEST_F(ManifestTest, ExtraPattern)
{
    struct Row {
        const char* path;
        bool extra;
    };
    const Row rows[] = {
        {"pkgs/extra/tool_1.2.tgz", true}, {"/extra/A-b.tgz", false},       {"x/extra/sub/a.tgz", false},
        {"x/extra/a.tgz.bak", false},      {"x/extra/a_tgz", true},         {"extra/a.tgz", false},
        {"x/extra/.tgz", false},           {"http://h/extra/v9.tgz", true},
    };
    for (const auto& row : rows) {
        // The dot before tgz stands for any character, which is why "a_tgz" matches: "a" fills the
        // group and "_" the dot. ".tgz" alone fails because the group needs a character of its own
        // before that dot. A hyphen or a further slash is outside the group, "$" rules out ".bak",
        // and the front is open, so a full URL matches as long as "/extra/" has its leading slash.
        EXPECT_EQ(CheckStrContent("/extra/([a-z]|[A-Z]|[0-9]|\\.|_)+.tgz$", row.path), row.extra) << row.path;
    }
    // An unbalanced parenthesis is no valid expression; the answer must be false, even though the
    // text equals the pattern.
    EXPECT_FALSE(CheckStrContent("(", "("));
}

TEST_F(ManifestTest, VirusSectionsFirstAndEveryRecordTakesTheDatabaseVersion)
{
    // Each section reads "key,subkey" and leads to one array, here engine/linux and then
    // engine/win; the top-level virusdbs array follows. The entry version 9.9 and the "/extra/"
    // path are traps: either would show in the result if the database version did not override
    // both.
    write_file(packages("virus/virus.json"),
               "{\"version\":{\"virusdbs\":\"20240101\",\"sections\":[\"engine,linux\",\"engine,win\"]},"
               "\"engine\":{\"linux\":[" +
                   entry("el", "packages/virus/el.tgz", "m1", "9.9") + "],\"win\":[" +
                   entry("ew", "packages/virus/extra/ew.tgz", "m2") +
                   "]},"
                   "\"virusdbs\":[" +
                   entry("db", "packages/virus/db.tgz", "m3") + "]}");
    std::vector<package_info_t> v;
    ASSERT_EQ(load_virus_data(v), 0);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"packages/virus/el.tgz 20240101 20240101",
                                                     "packages/virus/extra/ew.tgz 20240101 20240101",
                                                     "packages/virus/db.tgz 20240101 20240101"}));

    // A section without a comma names an empty subkey, which the key object does not hold.
    write_file(
        packages("virus/virus.json"),
        "{\"version\":{\"virusdbs\":\"1\",\"sections\":[\"engine\"]},\"engine\":{\"linux\":[]},\"virusdbs\":[]}");
    LogCapture cap;
    v.clear();
    EXPECT_EQ(load_virus_data(v), -1);
    // The two blanks are intended: the array name printed between them is the empty subkey.
    EXPECT_TRUE(cap.contains("Failed to parse  array"));
    EXPECT_TRUE(cap.contains("parse json virus failed"));
}

// All seven arrays are required here, unlike the IOA manifest, where an absent one is only logged.
TEST_F(ManifestTest, PatchNeedsEveryArray)
{
    // Builds a patch manifest with all arrays except the named one. An empty name equals none of
    // the keys, so manifest("") is the complete file.
    auto manifest = [&](const std::string& missing) {
        std::string m = "{\"version\":{\"patchdbs\":\"20240201\"}";
        for (const auto& k : PATCH_ARRAYS) {
            if (k == missing) continue;
            // The path contains "/extra/" on purpose: the check for 20240201 below then also
            // proves that the set version wins over "extra".
            m += ",\"" + k + "\":[" + entry(k, "edr/patch/extra/" + k + ".tgz", "m") + "]";
        }
        return m + "}";
    };
    write_file(download("patch_version.json"), manifest(""));
    std::vector<package_info_t> v;
    ASSERT_EQ(load_patch_data(v), 0);
    // Must stop the test on a mismatch, because v[0] and v[6] are indexed next.
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0].package_name, "patchdbs");
    EXPECT_EQ(v[6].package_name, "agent_gch_script");
    for (const auto& p : v) EXPECT_EQ(p.version + "/" + p.total_version, "20240201/20240201") << p.package_path;

    // Only fix_gch is left out; the other six arrays are still valid, so the error must name
    // exactly this one.
    write_file(download("patch_version.json"), manifest("fix_gch"));
    LogCapture cap;
    v.clear();
    EXPECT_EQ(load_patch_data(v), -1);
    EXPECT_TRUE(cap.contains("Failed to parse fix_gch array"));
}

TEST_F(ManifestTest, IoaArraysAreOptionalAndAnEmptyVersionKeepsEntryVersions)
{
    // Only the Linux array is present. Its entry says 7 but comes out as 500, since a non-empty
    // set version replaces the entry's own.
    write_file(download("ioa_version.json"),
               "{\"version\":{\"ioadbs\":\"500\"},\"ioadbs_linux\":[" + entry("l", "edr/ioa/l.tgz", "m", "7") + "]}");
    LogCapture cap;
    std::vector<package_info_t> v;
    ASSERT_EQ(load_ioa_data(v), 0);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"edr/ioa/l.tgz 500 500"}));
    EXPECT_TRUE(cap.contains("file " + download("ioa_version.json") + " not contain key ioadbs_win"));

    // With an empty set version nothing is replaced: w keeps its 7, x has none and falls back to
    // 3.6.3, and total_version stays empty, hence the trailing blanks.
    write_file(download("ioa_version.json"), "{\"version\":{\"ioadbs\":\"\"},\"ioadbs_win\":[" +
                                                 entry("w", "edr/ioa/w.tgz", "m", "7") + "," +
                                                 entry("x", "edr/ioa/w2.tgz", "m") + "]}");
    v.clear();
    ASSERT_EQ(load_ioa_data(v), 0);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"edr/ioa/w.tgz 7 ", "edr/ioa/w2.tgz 3.6.3 "}));
}

TEST_F(ManifestTest, IocEntriesKeepTheirVersionsUnderTheSetVersion)
{
    write_file(download("ioc_version.json"),
               "{\"version\":{\"iocdbs\":\"2.0\"},\"iocdbs\":[" + entry("a", "edr/ioc/a.tgz", "m", "1.9") + "," +
                   entry("b", "edr/ioc/b.tgz", "m") + "," + entry("c", "edr/ioc/extra/c.tgz", "m", "1.9") + "]}");
    std::vector<package_info_t> v;
    ASSERT_EQ(load_ioc_data(v), 0);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"edr/ioc/a.tgz 1.9 2.0", "edr/ioc/b.tgz 3.6.3 2.0",
                                                     "edr/ioc/extra/c.tgz extra 2.0"}));
}

// Element b has no md5. The load returns -1, yet a, read before it, remains in the vector and c is
// never reached, so a caller that gets -1 may hold a partial result.
TEST_F(ManifestTest, AFailingElementStopsItsArray)
{
    write_file(download("ioc_version.json"), "{\"version\":{\"iocdbs\":\"2.0\"},\"iocdbs\":[" +
                                                 entry("a", "a.tgz", "m") + ",{\"name\":\"b\",\"path\":\"b.tgz\"}," +
                                                 entry("c", "c.tgz", "m") + "]}");
    LogCapture cap;
    std::vector<package_info_t> v;
    EXPECT_EQ(load_ioc_data(v), -1);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"a.tgz 3.6.3 2.0"}));
    EXPECT_TRUE(cap.contains("Failed to parse md5"));
    EXPECT_TRUE(cap.contains("parse json " + download("ioc_version.json") + " failed"));
}

// A package whose texts could never be registered nor stored is refused where it enters; the
// packages around it are published.
TEST_F(ManifestTest, APackageTooLargeToRegisterIsRefusedAndTheOthersLoad)
{
    // The md5 text of big is 16u << 20 = 16777216 characters long. In contrast to an element
    // without md5, this one is dropped alone: the load returns 0 and c still follows a.
    write_file(download("ioc_version.json"), "{\"version\":{\"iocdbs\":\"2.0\"},\"iocdbs\":[" +
                                                 entry("a", "a.tgz", "m") + "," +
                                                 entry("big", "big.tgz", std::string(16u << 20, 'm')) + "," +
                                                 entry("c", "c.tgz", "m") + "]}");
    LogCapture cap;
    std::vector<package_info_t> v;
    EXPECT_EQ(load_ioc_data(v), 0);
    EXPECT_EQ(describe(v), (std::vector<std::string>{"a.tgz 3.6.3 2.0", "c.tgz 3.6.3 2.0"}));
    EXPECT_TRUE(cap.contains("package of type 16 refused: its texts take"));
    EXPECT_TRUE(cap.contains("(path starts big.tgz)"));
}

TEST_F(ManifestTest, DatabaseManifestsMissingOrWithoutVersionFail)
{
    struct Row {
        const char* why;
        load_json_func loader;
        const char* file;
        std::string text;  // "" leaves the file out
        const char* message;
    };
    // The second row shows that IOA needs its version object even though its arrays are optional;
    // the last shows that IOC needs its array even when the version is good.
    const Row rows[] = {
        {"patch file missing", load_patch_data, "patch_version.json", "", "json load file ("},
        {"ioa without version object", load_ioa_data, "ioa_version.json", "{\"ioadbs_win\":[]}",
         "get object[version] from object"},
        {"ioc version not a string", load_ioc_data, "ioc_version.json", "{\"version\":{\"iocdbs\":2},\"iocdbs\":[]}",
         "Failed to parse iocdbs"},
        {"ioc without its array", load_ioc_data, "ioc_version.json", "{\"version\":{\"iocdbs\":\"2\"}}",
         "Failed to parse iocdbs array"},
    };
    for (const auto& row : rows) {
        // Several rows share a file name, so the previous row's file has to go first, or a row
        // without text would find it. Removing a file that does not exist is not an error.
        std::filesystem::remove(download(row.file));
        if (!row.text.empty()) write_file(download(row.file), row.text);
        LogCapture cap;
        std::vector<package_info_t> v;
        EXPECT_EQ(row.loader(v), -1) << row.why;
        EXPECT_TRUE(cap.contains(row.message)) << row.why;
    }
    // The virus manifest's message has no trailing blank, the others have one.
    LogCapture cap;
    std::vector<package_info_t> v;
    EXPECT_EQ(load_virus_data(v), -1);
    ASSERT_EQ(cap.count("json load file ("), 1);
    for (const auto& line : cap.lines()) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test;
        // a line that passes is not empty and back() is valid.
        if (line.rfind("json load file", 0) == 0) {
            EXPECT_NE(line.back(), ' ') << line;
        }
    }
}

}  // namespace

namespace {

// The sample installation's manifests (dist/) load for every type under the sample catalogue,
// and every digest is that of the file the path names.
TEST_F(ManifestTest, SampleManifestsMatchTheirFiles)
{
    // Located from this source file, three levels above tests/unit/distribution, rather than from
    // the working directory.
    const std::filesystem::path dist = std::filesystem::path(__FILE__).parent_path() / "../../../dist";
    const auto opts = std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing;
    std::filesystem::copy(dist / "packages", mgr_ + "/packages", opts);
    std::filesystem::copy(dist / "root", root_ + "/sys", opts);
    // Without options copy_file throws if the target exists, so the fixture must not have written
    // plat_version.conf before this point.
    std::filesystem::copy_file(dist / "config/plat_version.conf", config("plat_version.conf"));
    get_mgr_path();

    // The manager's file service: "packages/..." is the installation's packages directory,
    // "edr/..." the download area.
    auto file_of = [&](const std::string& url_path) {
        if (url_path.rfind("packages/", 0) == 0) return mgr_ + "/" + url_path;
        return root_ + "/sys/data/download/product/" + url_path;
    };
    // Expected version by package type. at() throws for an absent key, so a type added to
    // load_func_map needs an entry here as well.
    const std::map<uint32_t, const char*> current = {{1, g_agent_version.agent_win64},
                                                     {2, g_agent_version.virus},
                                                     {4, g_agent_version.patch},
                                                     {8, g_agent_version.ioa_engine},
                                                     {16, g_agent_version.ioc_engine}};
    for (const auto& row : load_func_map) {
        // A new capture for each type keeps the error count below from including another type's
        // messages.
        LogCapture cap(ET_INFO);
        std::vector<package_info_t> v;
        ASSERT_EQ(row.second(v), 0) << "type " << row.first;
        EXPECT_GE(v.size(), 2u) << "type " << row.first;
        EXPECT_EQ(cap.count_level(ET_ERROR), 0) << "type " << row.first;
        for (const auto& p : v) {
            // Packages under an "extra" path carry that word instead of a number, so only the
            // others are held to the type's current version.
            if (p.version != "extra") {
                EXPECT_EQ(p.version, current.at(row.first)) << p.package_path;
            }
            const std::string file = file_of(p.package_path);
            ASSERT_TRUE(std::filesystem::is_regular_file(file)) << p.package_path;
            // The digest by the system's md5sum, so the check shares no code with the service.
            std::string line;
            FILE* f = popen(("md5sum '" + file + "'").c_str(), "r");
            ASSERT_NE(f, nullptr);
            char buf[512] = {0};
            if (fgets(buf, sizeof(buf), f)) line = buf;
            pclose(f);
            // md5sum prints 32 hex digits and then the file name. If it printed nothing, line is
            // empty, substr(0, 32) gives an empty string without throwing, and the comparison
            // reports the path.
            EXPECT_EQ(line.substr(0, 32), p.package_md5) << p.package_path;
        }
    }
}

}  // namespace
