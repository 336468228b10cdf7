/*
 * Runs the configuration file functions against real files in a temporary folder: reading into a
 * collection or through call-backs, changing a collection, and writing it back. The tests put
 * exact bytes into a file and compare the outcome as a one-line dump, a list of recorded calls, or
 * the bytes found on disk afterwards. Length limits are tried on both sides, with the longest
 * accepted text and one character more. Two tests make a rewrite fail and check that the old file
 * is unchanged and no temporary file remains. One of them mounts a small tmpfs and is skipped
 * where that is not possible.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qx/qx_config_file.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a folder of its own, made before it and removed after it, so files of one test
// cannot affect another.
class ConfigFileTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        temp_.emplace();
        dir_ = temp_->path();
    }
    void TearDown() override
    {
        // The tmpfs goes first, or the folder could not be removed.
        if (!mounted_.empty())
            umount(mounted_.c_str());
        temp_.reset();
    }

    std::string path(const std::string& name = "test.conf") const { return dir_ + "/" + name; }
    void put(const std::string& text, const std::string& name = "test.conf") const
    {
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before the function under test opens it.
        std::ofstream(path(name), std::ios::binary) << text;
    }
    // An empty file and a missing one both give an empty string, so this alone does not prove that
    // a file exists.
    std::string get(const std::string& name = "test.conf") const
    {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A folder is listed in no fixed order, so the result suits comparison with a single name, as
    // the tests here use it.
    std::vector<std::string> files() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename());
        return names;
    }

    // Optional so that TearDown can choose the moment of removal, after the unmount.
    std::optional<talvek::testing::TempRoot> temp_;
    std::string dir_;
    // Stays empty unless a test has really mounted something, which tells TearDown whether there
    // is anything to unmount.
    std::string mounted_;
};

// "[s] a=1 b=2 | [t]" : the collection in one line, for comparisons.
std::string dump(const qx_ConfigFileLib_Collection& c)
{
    // Names and values stand in angle brackets so that blanks at their ends show: a name with a
    // blank after it appears as <name >.
    std::string out;
    for (const auto& s : c.sections) {
        if (!out.empty())
            out += " | ";
        out += "[" + s.name + "]";
        for (const auto& p : s.parameters)
            out += " <" + p.name + ">=<" + p.value + ">";
    }
    return out;
}

// Opening creates the file but not the folders above it, so the second path fails to open.
TEST_F(ConfigFileTest, MissingFileIsCreatedEmpty)
{
    qx_ConfigFileLib_Collection c;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c)));
    EXPECT_TRUE(c.sections.empty());
    EXPECT_TRUE(fs::is_regular_file(path()));
    EXPECT_EQ(fs::file_size(path()), 0u);

    const qx_result r = qx_ConfigFileLib_ParseFile_Collect(path("no/such/folder.conf").c_str(), &c);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_OPEN_CONFIG_FILE));
}

TEST_F(ConfigFileTest, ParsesSectionsParametersAndComments)
{
    // The comment line, the empty line and the line of three blanks all end up without content and
    // are skipped. "Name" does not replace the earlier "name ", for the parser keeps every
    // parameter in file order.
    put("# leading comment\n"
        "\n"
        "[Main]\n"
        "name = value \t\n"        // blanks kept around '=', cut at the end
        "url=a=b=c\n"              // only the first '=' splits
        "tail=kept # comment\t \n" // comment cut with the blanks before it
        "   \n"
        "cr=x\r\n" // a carriage return is an ordinary character
        "empty=\n"
        "=nameless\n"
        "Name=duplicate\n"
        "[second]   # section with a comment\n"
        "last=no line feed");
    qx_ConfigFileLib_Collection c;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c)));
    EXPECT_EQ(dump(c),
              "[Main] <name >=< value> <url>=<a=b=c> <tail>=<kept> <cr>=<x\r> <empty>=<> <>=<nameless>"
              " <Name>=<duplicate> | [second] <last>=<no line feed>");
}

// Takes each limit from both sides. An error must also leave the finished section [first] in the
// collection and nothing of the section it occurred in.
TEST_F(ConfigFileTest, SyntaxErrorsFailWithCode5AndKeepEarlierSections)
{
    // The longest accepted name has 127 characters and the longest value 1023; the second string
    // of each pair is one character too long.
    const std::string name127(127, 'n'), name128(128, 'n');
    const std::string value1023(1023, 'v'), value1024(1024, 'v');
    struct Case {
        std::string text;
        bool ok;
    };
    // The comment rows at the end show that the line limit also counts text that is thrown away:
    // '#' with 2045 characters makes 2046 and passes, one more fails, because the reader measures
    // before the comment is cut.
    const Case cases[] = {
        {"[" + name127 + "]\n", true},
        {"[" + name128 + "]\n", false},
        {"[]\n", false},
        {"[open\n", false},
        {"[s]\nno equals sign\n", false},
        {"[s]\n" + name127 + "=v\n", true},
        {"[s]\n" + name128 + "=v\n", false},
        {"[s]\nn=" + value1023 + "\n", true},
        {"[s]\nn=" + value1024 + "\n", false},
        // The length counts the whole line, blanks that are cut later included.
        {"[s]\nn=" + value1023 + std::string(1021, ' ') + "\n", true},  // 2046 characters
        {"[s]\nn=" + value1023 + std::string(1022, ' ') + "\n", false}, // 2047 characters
        {"[s]\n#" + std::string(2045, 'c') + "\n", true},
        {"[s]\n#" + std::string(2046, 'c') + "\n", false},
    };
    for (const Case& k : cases) {
        // [first] is complete as soon as the next header line is met, even a broken one such as
        // "[]", because the parser ends the old section before it checks the new name.
        put("[first]\na=1\n" + k.text);
        // A fresh collection for each case, since parsing appends to what is there.
        qx_ConfigFileLib_Collection c;
        const qx_result r = qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c);
        if (k.ok) {
            EXPECT_FALSE(qx_failed(r)) << k.text.substr(0, 40);
        } else {
            EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_CONFIG_FILE_SYNTAX)) << k.text.substr(0, 40);
            // The sections read before the error stay; the broken one is not added.
            ASSERT_EQ(c.sections.size(), 1u) << k.text.substr(0, 40);
            EXPECT_EQ(c.sections.front().name, "first");
        }
    }

    // With no section open, the very first line is refused, so nothing is collected, not even the
    // valid [s] after it.
    put("before=section\n[s]\n");
    qx_ConfigFileLib_Collection c;
    const qx_result r = qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_CONFIG_FILE_SYNTAX));
    EXPECT_TRUE(c.sections.empty());
}

// Notes each call as a short text and makes the call-backs fail at the section or parameter named
// in fail_on.
struct Recorder {
    std::vector<std::string> calls;
    std::string fail_on;
};

qx_result on_section(void* ctx, const qx_char* name, void** value)
{
    auto* r = static_cast<Recorder*>(ctx);
    // Recorded before the result is chosen, so the call that fails is in the list as well.
    r->calls.push_back(std::string("S:") + name);
    *value = r;
    // The parser does not produce this code itself, so a test that gets it back knows that the
    // call-back's own result was passed on.
    return r->fail_on == name ? qx_error(QX_CODE_OVERFLOW) : qx_success();
}

qx_result on_end(void* ctx, const qx_char* name, void* value)
{
    auto* r = static_cast<Recorder*>(ctx);
    // on_section stored the recorder's address as the section's value. If another value came back,
    // the added text would make the comparison of the calls fail.
    r->calls.push_back(std::string("E:") + name + (value == r ? "" : "(lost value)"));
    return qx_success();
}

qx_result on_parameter(void* ctx, const qx_char* section, void* value, const qx_char* name, const qx_char* v)
{
    auto* r = static_cast<Recorder*>(ctx);
    r->calls.push_back(std::string("P:") + section + "." + name + "=" + v);
    return r->fail_on == name ? qx_error(QX_CODE_OVERFLOW) : qx_success();
}

TEST_F(ConfigFileTest, CallbacksSeeEveryItemInOrder)
{
    // [b] has no parameters and must still give a start and an end. [c] is closed by the end of
    // the file, not by another header.
    put("[a]\nx=1\ny=2\n[b]\n[c]\nz=3\n");
    Recorder rec;
    ASSERT_FALSE(qx_failed(
        qx_ConfigFileLib_ParseFile_WithCallbacks(path().c_str(), on_section, on_end, on_parameter, &rec)));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"S:a", "P:a.x=1", "P:a.y=2", "E:a", "S:b", "E:b", "S:c",
                                                   "P:c.z=3", "E:c"}));

    // A call-back's failure ends the parse with that failure.
    Recorder failing{{}, "y"};
    // Null is allowed for the section end, unlike the other two call-backs, whose absence is
    // refused below.
    const qx_result r =
        qx_ConfigFileLib_ParseFile_WithCallbacks(path().c_str(), on_section, nullptr, on_parameter, &failing);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_OVERFLOW));
    // The failing parameter is the last call recorded, so nothing of [b] or [c] was reported after
    // it.
    EXPECT_EQ(failing.calls.back(), "P:a.y=2");

    EXPECT_TRUE(qx_is_code(
        qx_ConfigFileLib_ParseFile_WithCallbacks(path().c_str(), nullptr, on_end, on_parameter, &rec),
        QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(
        qx_ConfigFileLib_ParseFile_WithCallbacks(path().c_str(), on_section, on_end, nullptr, &rec),
        QX_CODE_INVALID_ARGUMENT));
}

TEST_F(ConfigFileTest, WritesTheCollectionByteForByteAndReadsItBack)
{
    qx_ConfigFileLib_Collection c;
    // A blank at the end of a name or at the start of a value survives, since the reader cuts only
    // at the end of the line. The file gets "Name = spaced value".
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "global", "Name ", " spaced value")));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "global", "url", "a=b")));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "log", "empty", "")));
    // Setting a parameter cannot make a section without any, so this one is added to the list
    // directly.
    c.sections.emplace_back().name = "bare";
    put("old text that goes away\n");
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Write_Collected(path().c_str(), &c)));
    EXPECT_EQ(get(), "[global]\nName = spaced value\nurl=a=b\n\n[log]\nempty=\n\n[bare]\n\n");
    EXPECT_EQ(files(), std::vector<std::string>{"test.conf"}); // no temporary file left

    qx_ConfigFileLib_Collection back;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &back)));
    // What was written reads back as the same collection, including the empty value and the
    // section without parameters.
    EXPECT_EQ(dump(back), dump(c));

    // An empty collection writes an empty file.
    qx_ConfigFileLib_Collection none;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Write_Collected(path().c_str(), &none)));
    EXPECT_EQ(get(), "");
}

// Refused calls must leave the handle usable and the output untouched, so one rewrite takes all
// the bad input and is then finished with good lines.
TEST_F(ConfigFileTest, WriterRefusesWhatCouldNotBeReadBack)
{
    qx_ConfigFileLib_WriteFile* f = nullptr;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Write_Begin(path().c_str(), &f)));
    for (const std::string& name :
         {std::string(), std::string(128, 's'), std::string("a\nb"), std::string("a#b")})
        EXPECT_TRUE(
            qx_is_code(qx_ConfigFileLib_Write_BeginSection(f, name.c_str()), QX_CODE_INVALID_ARGUMENT))
            << name;
    EXPECT_FALSE(qx_failed(qx_ConfigFileLib_Write_BeginSection(f, std::string(127, 's').c_str())));
    struct Case {
        std::string name, value;
    };
    // Each row would come back changed or not at all. "a=b" with "v" would read as "a" with the
    // value "b=v", "[x]" would be taken for a header, and a value of one blank would read as
    // empty.
    const Case refused[] = {
        {"", "v"},
        {std::string(128, 'n'), "v"},
        {"n", std::string(1024, 'v')},
        {"n", "line\ninjected=1"},
        {"n", "cr\r"},
        {"n", "cut # here"},
        {"a=b", "v"},
        {"[x]", "v"},
        {"n\n", "v"},
        {"n", "v "},
        {"n", "v\t"},
        {"n", " "}, // the reader cuts blanks and tabs at the end
    };
    for (const Case& k : refused)
        EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Write_Parameter(f, k.name.c_str(), k.value.c_str()),
                               QX_CODE_INVALID_ARGUMENT))
            << k.name << "=" << k.value;
    EXPECT_FALSE(qx_failed(
        qx_ConfigFileLib_Write_Parameter(f, std::string(127, 'n').c_str(), std::string(1023, 'v').c_str())));
    EXPECT_FALSE(qx_failed(qx_ConfigFileLib_Write_EndSection(f)));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Write_End(f)));
    // Only the accepted header, parameter and section end are in the file, so no refused call left
    // a partial line.
    EXPECT_EQ(get(), "[" + std::string(127, 's') + "]\n" + std::string(127, 'n') + "=" +
                         std::string(1023, 'v') + "\n\n");

    // The handle in f was deleted by Write_End; here f is only a place for a new one, which a
    // failed Begin does not store.
    const qx_result r = qx_ConfigFileLib_Write_Begin(path("missing/x.conf").c_str(), &f);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_OPEN_CONFIG_FILE));
}

TEST_F(ConfigFileTest, AFailedRewriteKeepsTheOldFileWhole)
{
    // A nameless parameter is read, but cannot be written back.
    const std::string original = "[a]\nx=1\n=nameless\n\n[b]\ny=2\n";
    put(original);
    qx_ConfigFileLib_Collection c;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c)));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "b", "y", "3")));
    // [a] and "x=1" have already gone to the temporary file when the nameless parameter is
    // refused. The new value of y would come later and is never written, so the rewrite ends in an
    // abort halfway through.
    const qx_result r = qx_ConfigFileLib_Write_Collected(path().c_str(), &c);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_INVALID_ARGUMENT));
    EXPECT_EQ(get(), original);
    // The abort has to remove the temporary file too, which leaves the original alone in the
    // folder.
    EXPECT_EQ(files(), std::vector<std::string>{"test.conf"});
}

TEST_F(ConfigFileTest, AFullVolumeKeepsTheOldFileWhole)
{
    const std::string volume = path("volume");
    fs::create_directory(volume);
    // Mounting needs rights that a test run may not have, so a refusal skips the test and does not
    // fail it.
    if (mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount tmpfs here";
    // Noted only after the mount has worked, so a skipped run has nothing to unmount.
    mounted_ = volume;
    const std::string conf = "volume/settings.conf";
    // Written before the volume is filled, while there is still room for it.
    put("[a]\nx=1\n\n", conf);
    {
        // Fill the volume.
        std::ofstream filler(path("volume/filler"), std::ios::binary);
        const std::string block(4096, 'f');
        // 64 blocks of 4096 bytes are 256 KiB, four times the size of the volume, so space runs
        // out first and the failed stream ends the loop. Flushing each block brings the failure to
        // light at once.
        for (int i = 0; i < 64 && filler; ++i)
            filler << block << std::flush;
    }
    qx_ConfigFileLib_Collection c;
    // 40 values of 1000 characters come to about 40 KB with their names, far more than the full
    // volume could take.
    for (int i = 0; i < 40; ++i) {
        std::string name = "n";
        name += std::to_string(i);
        ASSERT_FALSE(qx_failed(
            qx_ConfigFileLib_Collected_SetParameter(&c, "a", name.c_str(), std::string(1000, 'v').c_str())));
    }
    EXPECT_TRUE(qx_failed(qx_ConfigFileLib_Write_Collected(path(conf).c_str(), &c)));
    EXPECT_EQ(get(conf), "[a]\nx=1\n\n");
    // A temporary file left behind by the failed rewrite would show up here as a third name.
    for (const auto& e : fs::directory_iterator(volume))
        EXPECT_TRUE(e.path().filename() == "settings.conf" || e.path().filename() == "filler") << e.path();
}

TEST_F(ConfigFileTest, CollectionLookupsIgnoreCaseAndAppendWhatIsNew)
{
    // "Key" and "key" are duplicates to the lookup but separate entries in the list, which is what
    // the first-match checks below rely on.
    put("[Global]\nKey=one\nkey=two\n[Other]\n");
    qx_ConfigFileLib_Collection c;
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_ParseFile_Collect(path().c_str(), &c)));
    char value[QX_CONFIG_VALUE_BUFFER];
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_GetParameter(&c, "GLOBAL", "kEY", value)));
    EXPECT_STREQ(value, "one"); // the first match

    qx_ConfigFileLib_Parameter* p = nullptr;
    // With create at 0 a lookup adds nothing, and a missing section gives the same code as a
    // missing parameter.
    EXPECT_TRUE(
        qx_is_code(qx_ConfigFileLib_Collected_FindParameter(&c, "new", "x", 0, &p), QX_CODE_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_FindParameter(&c, "global", "missing", 0, &p),
                           QX_CODE_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_GetParameter(&c, "global", "missing", value),
                           QX_CODE_NOT_FOUND));

    // Changes the value of the first match and keeps its spelling "Key"; the second entry "key"
    // keeps "two". The missing section "New" is appended at the end.
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "global", "KEY", "changed")));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "other", "added", "1")));
    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_SetParameter(&c, "New", "x", "2")));
    EXPECT_EQ(dump(c), "[Global] <Key>=<changed> <key>=<two> | [Other] <added>=<1> | [New] <x>=<2>");

    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Collected_RemoveParameter(&c, "new", "X")));
    // The section [New] still exists but is empty now, so here the parameter is what is not found;
    // on the next line it is the section.
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_RemoveParameter(&c, "new", "X"), QX_CODE_NOT_FOUND));
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_RemoveParameter(&c, "none", "X"), QX_CODE_NOT_FOUND));
    EXPECT_EQ(dump(c), "[Global] <Key>=<changed> <key>=<two> | [Other] <added>=<1> | [New]");

    ASSERT_FALSE(qx_failed(qx_ConfigFileLib_Write_Collected(path().c_str(), &c)));
    EXPECT_EQ(get(), "[Global]\nKey=changed\nkey=two\n\n[Other]\nadded=1\n\n[New]\n\n");

    const std::string long_name(128, 'n');
    // Each row breaks one rule for names or values and must be refused before the lookup, which
    // would otherwise create the section "s".
    for (const auto& [section, name, v] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{long_name, "n", "v"},
                                                                        {"s", long_name, "v"},
                                                                        {"s", "n", std::string(1024, 'v')},
                                                                        {"s", "n", "a\nb=c"},
                                                                        {"s", "n", "a#b"},
                                                                        {"s", "n", "a\rb"},
                                                                        {"s", "", "v"},
                                                                        {"s", "n", "v \t"}}) {
        EXPECT_TRUE(
            qx_is_code(qx_ConfigFileLib_Collected_SetParameter(&c, section.c_str(), name.c_str(), v.c_str()),
                       QX_CODE_INVALID_ARGUMENT));
    }
    // Reading and removing check only the length of names, and report an overlong one as an
    // invalid argument, not as missing.
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_GetParameter(&c, long_name.c_str(), "n", value),
                           QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(qx_is_code(qx_ConfigFileLib_Collected_RemoveParameter(&c, "s", long_name.c_str()),
                           QX_CODE_INVALID_ARGUMENT));
    // The three are Global, Other and the emptied New.
    EXPECT_EQ(c.sections.size(), 3u); // nothing was added by the refused calls

    qx_ConfigFileLib_ParseFile_FreeCollected(&c);
    EXPECT_TRUE(c.sections.empty());
}

} // namespace
