// Thread tags and filters, masks, the settings override and module start-up.
#include <map>
#include <thread>

#include "log_fixture.h"
#include "qx/qx_init.h"
#include "temp_root.h"

namespace {

using namespace talvek::qx::test::logging;

// Checks the controls that decide which lines appear and how: thread tags and filters, category
// masks, overrides from settings, and starting through the module registry. The override tests
// swap in a fake source that is driven by global flags and an ordered entry list, then call
// qx_log_reset and compare the masks, the log text and the count of open handles. The registry
// test stands outside the fixture because it starts and stops the module itself.
class LogControl : public LogTest {};

TEST_F(LogControl, TagsNewestWinsAndRemoveReportsNotFound)
{
    std::string path = use_file();
    // Nothing is tagged yet, so the search comes up empty.
    qx_result r = qx_log_remove_thread_tag();
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_NOT_FOUND));
    ASSERT_FALSE(qx_failed(qx_log_add_thread_tag("io")));
    // Longer than a tag can be, so the line shows its first eight characters, "worker-t".
    ASSERT_FALSE(qx_failed(qx_log_add_thread_tag("worker-thread")));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "a");
    // Takes off the newest tag, which brings "io" back for the next line.
    ASSERT_FALSE(qx_failed(qx_log_remove_thread_tag()));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "b");
    ASSERT_FALSE(qx_failed(qx_log_remove_thread_tag()));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "c");
    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(":worker-t:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(":io      :"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find(":________:"), std::string::npos) << lines[2];
}

TEST_F(LogControl, FiltersSilenceThreadsByTagOrId)
{
    std::string path = use_file();
    // Runs on a fresh thread and joins it, so the line is written before the next step changes the
    // filters. The tag is removed before the thread ends because the table is keyed by thread id
    // and a later thread may be given the same id.
    auto log_from_thread = [](const char* tag, const char* text) {
        std::thread t([&] {
            if (tag)
                qx_log_add_thread_tag(tag);
            qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "%s", text);
            if (tag)
                qx_log_remove_thread_tag();
        });
        t.join();
    };
    ASSERT_FALSE(qx_failed(qx_log_add_thread_filter_tag("io")));
    // Adding a filter that is already there is still a success.
    ASSERT_FALSE(qx_failed(qx_log_add_thread_filter_tag("io")));
    // The filter exists, but filters have no effect until filtering is switched on.
    log_from_thread("io", "io while filtering is off");
    ASSERT_FALSE(qx_failed(qx_log_enable_thread_filtering(true)));
    log_from_thread("io", "io silenced");
    // All eight padded bytes are compared, so "io" does not catch tags that merely begin with it.
    log_from_thread("iox", "iox kept");
    log_from_thread(nullptr, "untagged kept");
    ASSERT_FALSE(qx_failed(qx_log_add_thread_filter()));
    ASSERT_FALSE(qx_failed(qx_log_add_thread_filter()));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "own thread silenced");
    // A single removal is enough after two adds, which the line logged next confirms.
    ASSERT_FALSE(qx_failed(qx_log_remove_thread_filter()));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "own thread again");

    std::string text = slurp(path);
    for (const char* kept : {"io while filtering is off", "iox kept", "untagged kept", "own thread again"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    for (const char* gone : {"io silenced", "own thread silenced"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
}

TEST_F(LogControl, DefaultMasksAndSetLevel)
{
    // The position in the list is the category number. The only zero, at index 8, is the value the
    // socket category must return to after the reset below.
    const std::uint32_t defaults[QX_LOG_CATEGORY_COUNT] = {3, 3, 7, 3, 3, 1, 1, 3, 0, 3, 3, 3, 3, 7,
                                                           7, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    for (std::uint32_t c = 0; c < QX_LOG_CATEGORY_COUNT; ++c)
        EXPECT_EQ(qx_g_log_levels[c].load(), defaults[c]) << "category " << c;
    EXPECT_FALSE(qx_failed(qx_log_set_level(QX_LOG_CAT_SOCKET, 0x1F)));
    EXPECT_EQ(qx_g_log_levels[QX_LOG_CAT_SOCKET].load(), 0x1Fu);
    // The count is the first number past the end of the table, so it must be refused rather than
    // written.
    qx_result r = qx_log_set_level(QX_LOG_CATEGORY_COUNT, 1);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
    // A reset throws away levels set by hand; with no override in play the defaults come back.
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    EXPECT_EQ(qx_g_log_levels[QX_LOG_CAT_SOCKET].load(), 0u);
}

// ---- Settings override through a fake settings source ----

struct FakeSettings {
    // Each flag breaks a different step of the override, in the order the steps are taken: domain
    // check, group check, group open, reading the names.
    bool has_domain = true;
    bool has_group = true;
    bool group_opens = true;
    bool names_readable = true;
    // A list rather than a map, because entries are applied in order and the tests depend on that
    // order.
    std::vector<std::pair<std::string, std::string>> entries;
};
FakeSettings g_settings;
// Goes up on each open and down on each close, for domain and group alike; anything but 0 after a
// reset means an unpaired call.
int g_open_handles = 0;

// Matches the exact spelling. "Profile_Min" is still found because the reader passes names on as
// the source listed them. The pointer is good only until the entries change.
const std::string* find_entry(const char* name)
{
    for (const auto& [k, v] : g_settings.entries)
        if (k == name)
            return &v;
    return nullptr;
}

// The functions are given by position, so their order must follow the members of
// qx_log_settings_source.
const qx_log_settings_source kFakeSource{
    [](const qx_char* domain) -> qx_result {
        // Both answers are successes and differ in the code alone; the reader takes 31 as yes and
        // 32 as no.
        return qx_success(g_settings.has_domain && std::string(domain) == "qxtest" ? 31 : 32);
    },
    [](const qx_char*, void** h) -> qx_result {
        // Domain and group share the same handle value, since the fake keeps everything in one
        // object and only counts the opens.
        ++g_open_handles;
        *h = &g_settings;
        return qx_success();
    },
    [](void*) { --g_open_handles; },
    [](void*, const qx_char* group) -> qx_result {
        return qx_success(g_settings.has_group && std::string(group) == "log" ? 31 : 32);
    },
    [](void*, const qx_char*, void** h) -> qx_result {
        // Fails before counting, because the reader does not close a group that never opened.
        if (!g_settings.group_opens)
            return qx_error(QX_CODE_CONFIG_FILE);
        ++g_open_handles;
        *h = &g_settings;
        return qx_success();
    },
    [](void*) { --g_open_handles; },
    [](void*, qx_char*** names, std::uint32_t* count) -> qx_result {
        // Nothing has been allocated at this point, and the reader does not free names after a
        // failure.
        if (!g_settings.names_readable)
            return qx_error(QX_CODE_GET_SETTINGS_FAILED);
        // The array comes from new[] and the names from strdup, so the matching free function must
        // use delete[] for one and free for the other.
        auto* list = new qx_char*[g_settings.entries.size()];
        for (std::size_t i = 0; i < g_settings.entries.size(); ++i)
            list[i] = strdup(g_settings.entries[i].first.c_str());
        *names = list;
        *count = static_cast<std::uint32_t>(g_settings.entries.size());
        return qx_success();
    },
    [](qx_char** names, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i)
            free(names[i]);
        delete[] names;
    },
    [](void*, const qx_char* name, qx_char** value) -> qx_result {
        const std::string* v = find_entry(name);
        if (!v)
            return qx_error(QX_CODE_NOT_FOUND);
        *value = strdup(v->c_str());
        return qx_success();
    },
    [](qx_char* value) { free(value); },
    [](void*, const qx_char* name, std::uint32_t* value) -> qx_result {
        const std::string* v = find_entry(name);
        // Only digits get past this check, because std::stoul throws on text with no number in it.
        if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos)
            return qx_error(QX_CODE_GET_SETTINGS_FAILED);
        *value = static_cast<std::uint32_t>(std::stoul(*v));
        return qx_success();
    },
    [](void*, const qx_char* name, std::uint16_t* value) -> qx_result {
        const std::string* v = find_entry(name);
        // The limit matters as much as the digits: 65536 would become 0 in the cast below and look
        // like a valid mask.
        if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(*v) > 65535)
            return qx_error(QX_CODE_GET_SETTINGS_FAILED);
        *value = static_cast<std::uint16_t>(std::stoul(*v));
        return qx_success();
    },
};

class LogOverride : public LogTest {
  protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // The fake lives in globals that outlast a test, so flags and entries changed by one test
        // are put back before the next.
        g_settings = FakeSettings{};
        g_open_handles = 0;
        qx_log_set_settings_source(&kFakeSource);
    }
};

TEST_F(LogOverride, EntriesSetMasksThresholdTagsAndDestination)
{
    // The destination comes first so that messages about later entries reach the new file. Three
    // entries must change nothing: "cache" has no readable mask, "nosuchcategory" matches no name
    // and "99" lies past the table.
    g_settings.entries = {{"destination", "file:///var/log/override.log"},
                          {"SOCKET", "31"},
                          {"13", "1"},
                          {"cache", "not a number"},
                          {"nosuchcategory", "7"},
                          {"99", "7"},
                          {"Profile_Min", "250"},
                          {"tags", "worker;io"}};
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    EXPECT_EQ(g_open_handles, 0) << "group and domain closed";
    EXPECT_EQ(qx_g_log_levels[QX_LOG_CAT_SOCKET].load(), 31u);
    // Set by number: entry "13" is this category, whose default of 7 gives way to 1.
    EXPECT_EQ(qx_g_log_levels[QX_LOG_CAT_VPLIB].load(), 1u);
    // Still the default, because its text could not be read as a mask.
    EXPECT_EQ(qx_g_log_levels[QX_LOG_CAT_CACHE].load(), 3u);

    // Socket traces now, so lines take the indented layout.
    std::thread([] {
        // The filters from "worker;io" are active by now, so this thread's line must not appear in
        // the file.
        qx_log_add_thread_tag("io");
        qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "from io");
        qx_log_remove_thread_tag();
    }).join();
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "m", "f", "from main");

    // The override's own lines use the layout in force when it started;
    // "from io" is silenced by the tags filter.
    const std::string tid = thread_hex();
    // The module name is padded on the left to eight characters, hence the two blanks before
    // qxtest.
    const std::string head = "  qxtest:________:" + tid + "; F(01); ";
    auto lines = lines_of(slurp(root_ + "/var/log/override.log"));
    // Four messages from the override and one line from the main thread. The message about the
    // destination went to the old one.
    ASSERT_EQ(lines.size(), 5u) << slurp(root_ + "/var/log/override.log");
    EXPECT_EQ(unstamped(lines[0]), head + "Overriding category SOCKET level to 31; qx_log_reset()\n");
    EXPECT_EQ(unstamped(lines[1]), head + "Overriding category 13 level to 1; qx_log_reset()\n");
    EXPECT_EQ(unstamped(lines[2]), head + "Setting profile threshold -> 250; qx_log_reset()\n");
    EXPECT_EQ(unstamped(lines[3]), head + "Using tags filter -> worker;io; qx_log_reset()\n");
    // This line puts the function first and the module last, unlike the four above, because the
    // layout was recomputed at the end of the reset.
    EXPECT_EQ(unstamped(lines[4]), "E(01); f(); from main; m:________:" + tid + "\n");
}

// Each reset stops at another step. A group that will not open and names that cannot be read give
// two lines each; a missing group and a missing domain give none, so four lines in all.
TEST_F(LogOverride, MessagesOfAFailingOverride)
{
    std::string path = use_file();
    g_settings.group_opens = false;
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    g_settings.group_opens = true;
    g_settings.names_readable = false;
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    g_settings.has_group = false;
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    g_settings.has_domain = false;
    ASSERT_FALSE(qx_failed(qx_log_reset()));
    // In the second reset the group did open before its names failed, so it has to be closed as
    // well as the domain.
    EXPECT_EQ(g_open_handles, 0);

    auto lines = lines_of(slurp(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(unstamped(lines[0]),
              "  qxtest:________:" + thread_hex() +
                  "; F(01); Override log setting found for domain qxtest; qx_log_reset()\n");
    EXPECT_NE(lines[1].find("; Group 'log' in domain qxtest cannot be opened. Using default log settings.; "),
              std::string::npos);
    EXPECT_NE(lines[2].find("; Override log setting found for domain qxtest; "), std::string::npos);
    EXPECT_NE(lines[3].find("; Cannot get log entries. Using default log settings.; "), std::string::npos);
}

TEST(LogModule, StartsThroughTheRegistry)
{
    talvek::testing::TempRoot temp({"var/log"});
    const std::string& root = temp.path();
    // Stores the destination and schedules the module; the file is opened later, when qx_init runs
    // the start function.
    EXPECT_FALSE(qx_failed(qx_log_use("file:///var/log/vpui.log")));
    ASSERT_FALSE(qx_failed(qx_init()));
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "vpui", "main", "started");
    qx_cleanup();
    // Cleanup has stopped the module, and a stopped log drops error lines.
    qx_log(QX_LOG_CAT_OTHER, QX_LOG_ERROR, "vpui", "main", "after cleanup");
    std::string text = slurp(root + "/var/log/vpui.log");
    EXPECT_NE(text.find("; E(01); started; main()\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("after cleanup"), std::string::npos);
    // The default destination outlives the module; give the next start stderr again.
    qx_log_use("stdout");
}

} // namespace
