#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "store_test_support.h"
#include "vplib/vp_strings.h"

namespace {

using storetest::guid_of;
using storetest::read_file;
using storetest::StoreTest;
using storetest::TmpfsMount;
using storetest::write_file;
using namespace vpstore;

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename().string());
    return names;
}

const char kNewPoolFile[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<VOLUME_POOL_DEFINITION VERSION="1">
  <VOLUME_POOL_LIST>
    <VOLUME_POOL GUID="0102030405060708090A0B0C0D0E0F10">
      <PARENT_POOL_NAME/>
      <PARENT_POOL_IP_ADDRESS/>
      <NAME>pool 1</NAME>
      <STRATEGY>1</STRATEGY>
      <SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>
      <AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION>
      <REBUILD_SPOTLIGHT_DB>0</REBUILD_SPOTLIGHT_DB>
      <MEMBERS_LIST/>
    </VOLUME_POOL>
  </VOLUME_POOL_LIST>
  <MACHINE_SETTINGS/>
</VOLUME_POOL_DEFINITION>
)";

using VpdWriter = StoreTest;

TEST_F(VpdWriter, NewPoolFileExactBytesAndMode)
{
    VP_POOL_HANDLE pool = add_pool(1);
    const std::string path = path_of(pool);
    EXPECT_EQ(path, folder_ + "/0102030405060708090A0B0C0D0E0F10.vpd");
    EXPECT_EQ(read_file(path), kNewPoolFile);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(VpdWriter, PoolWithMembersMachineValuesMarkupAndNonAscii)
{
    VP_POOL_HANDLE pool = add_pool(1, "Media & <Work> \xc3\xa9t\xc3\xa9");
    VP_MEMBER_HANDLE m1 = add_member(pool, 0x31, VP_MEMBER_TYPE_LOCAL);
    VP_MEMBER_HANDLE m2 = add_member(pool, 0x41, VP_MEMBER_TYPE_POOL);
    {
        StoreLock lock;
        PoolDef* p = pool_of(pool);
        p->strategy = 3;
        p->secondary_strategy = 1;
        p->ambiguity_resolution = 2;
        p->rebuild_spotlight = 1;
        p->parent_pool_name = "Up\"per";
        p->parent_pool_address = 0xC0A80102;
        MemberDef* a = member_of(m1);
        a->priority = 1;
        a->soft_limit = 90;
        a->optimization_limit = 85;
        a->near_line_target = guid_of(0x41);
        a->affinity = ".mp3 .wav";
        a->colour = "9600FF";
        a->suggested_path = "/Volumes/Disk \xe2\x82\xac";
        a->suggested_name = "Disk \xe2\x82\xac";
        a->device_name = "sdb1";
        member_of(m2)->priority = 2;
    }
    ASSERT_TRUE(qx_succeeded(vpd_WriteVPD(pool)));
    StoreLock lock;
    ASSERT_TRUE(qx_succeeded(SetPoolAutomountPreferenceForCurrentMachineInVPD(pool_of(pool), 0)));
    ASSERT_TRUE(qx_succeeded(SetMemberPersistenceForCurrentMachineInVPD(member_of(m1), true)));
    ASSERT_TRUE(qx_succeeded(
        SetPoolAmbiguityCheckStatusForCurrentMachineInVPD(pool_of(pool), 2, BAD_CAST "/r&amp;p")));
    ASSERT_TRUE(qx_succeeded(SetPoolAutomountPreferenceForCurrentMachineInVPD(pool_of(pool), 1)));
    EXPECT_EQ(read_file(path_of(pool)), R"(<?xml version="1.0" encoding="UTF-8"?>
<VOLUME_POOL_DEFINITION VERSION="1">
  <VOLUME_POOL_LIST>
    <VOLUME_POOL GUID="0102030405060708090A0B0C0D0E0F10">
      <PARENT_POOL_NAME>Up"per</PARENT_POOL_NAME>
      <PARENT_POOL_IP_ADDRESS>192.168.1.2</PARENT_POOL_IP_ADDRESS>
      <NAME>Media &amp; &lt;Work&gt; )"
                                        "\xc3\xa9t\xc3\xa9"
                                        R"(</NAME>
      <STRATEGY>3</STRATEGY>
      <SECONDARY_STRATEGY>1</SECONDARY_STRATEGY>
      <AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION>
      <REBUILD_SPOTLIGHT_DB>1</REBUILD_SPOTLIGHT_DB>
      <MEMBERS_LIST>
        <MEMBER GUID="3132333435363738393A3B3C3D3E3F40" TYPE="LOCAL">
          <PRIORITY>1</PRIORITY>
          <SOFT_LIMIT>90</SOFT_LIMIT>
          <OPTIMIZATION_LIMIT>85</OPTIMIZATION_LIMIT>
          <NEAR_LINE_TARGET>4142434445464748494A4B4C4D4E4F50</NEAR_LINE_TARGET>
          <AFFINITY>.mp3 .wav</AFFINITY>
          <COLOUR>9600FF</COLOUR>
          <SUGGESTED_PATH>/Volumes/Disk )"
                                        "\xe2\x82\xac"
                                        R"(</SUGGESTED_PATH>
          <SUGGESTED_NAME>Disk )"
                                        "\xe2\x82\xac"
                                        R"(</SUGGESTED_NAME>
          <DEVICE_NAME>sdb1</DEVICE_NAME>
        </MEMBER>
        <MEMBER GUID="4142434445464748494A4B4C4D4E4F50" TYPE="POOL">
          <PRIORITY>2</PRIORITY>
          <SOFT_LIMIT>0</SOFT_LIMIT>
          <OPTIMIZATION_LIMIT>0</OPTIMIZATION_LIMIT>
          <NEAR_LINE_TARGET>FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF</NEAR_LINE_TARGET>
          <AFFINITY/>
          <COLOUR/>
          <SUGGESTED_PATH/>
          <SUGGESTED_NAME/>
          <DEVICE_NAME/>
        </MEMBER>
      </MEMBERS_LIST>
    </VOLUME_POOL>
  </VOLUME_POOL_LIST>
  <MACHINE_SETTINGS>
    <MACHINE GUID="00000000000000000000000000000000">
      <AUTOMOUNT_POOL GUID="0102030405060708090A0B0C0D0E0F10">1</AUTOMOUNT_POOL>
      <VOLUME_PERSISTENCE GUID="3132333435363738393A3B3C3D3E3F40">1</VOLUME_PERSISTENCE>
      <AMBIGUITY_CHECK_STATUS GUID="0102030405060708090A0B0C0D0E0F10">2</AMBIGUITY_CHECK_STATUS>
      <AMBIGUITY_REPORT_PATH GUID="0102030405060708090A0B0C0D0E0F10">/r&amp;p</AMBIGUITY_REPORT_PATH>
    </MACHINE>
  </MACHINE_SETTINGS>
</VOLUME_POOL_DEFINITION>
)");
}

TEST_F(VpdWriter, BytesFollowContentNotEditHistory)
{
    VP_POOL_HANDLE pool = add_pool(1);
    StoreLock lock;
    const std::string fresh = read_file(path_of(pool));
    // Hand-edited whitespace and lower-case GUIDs: the edit still finds the
    // pool by value and the saved bytes are the writer's own again.
    std::string edited = fresh;
    for (std::size_t at; (at = edited.find("\n  ")) != std::string::npos;)
        edited.replace(at, 3, "\n \t ");
    edited.replace(edited.find("0A0B0C0D0E0F10"), 14, "0a0b0c0d0e0f10");
    storetest::write_file(path_of(pool), edited);
    ASSERT_TRUE(qx_succeeded(SetPoolPropertyInPoolVPDFile(pool_of(pool), "STRATEGY", BAD_CAST "2")));
    ASSERT_TRUE(qx_succeeded(SetPoolPropertyInPoolVPDFile(pool_of(pool), "STRATEGY", BAD_CAST "1")));
    std::string expected = fresh;
    expected.replace(expected.find("0A0B0C0D0E0F10"), 14, "0a0b0c0d0e0f10");
    EXPECT_EQ(read_file(path_of(pool)), expected);
}

TEST_F(VpdWriter, EditCycleFindsTargetsOrReportsThem)
{
    VP_POOL_HANDLE pool = add_pool(1);
    VP_MEMBER_HANDLE m = add_member(pool, 0x31);
    StoreLock lock;
    ASSERT_TRUE(qx_succeeded(vpd_WriteVPD(pool)));
    PoolDef* p = pool_of(pool);
    MemberDef* member = member_of(m);
    EXPECT_TRUE(qx_succeeded(SetMemberPropertyInPoolVPDFile(member, "PRIORITY", BAD_CAST "4")));
    EXPECT_NE(read_file(path_of(pool)).find("<PRIORITY>4</PRIORITY>"), std::string::npos);
    EXPECT_TRUE(
        qx_is_code(SetPoolPropertyInPoolVPDFile(p, "NO_SUCH", BAD_CAST "1"), QX_CODE_INVALID_DEFINITION));
    EXPECT_TRUE(qx_is_code(SetMemberPropertyInPoolVPDFile(member, "NO_SUCH", BAD_CAST "1"),
                           QX_CODE_INVALID_DEFINITION));

    // A MEMBER without GUID ends the search: bad file.
    std::string text = read_file(path_of(pool));
    text.replace(text.find("GUID=\"3132"), 6, "XUID=\"");
    write_file(path_of(pool), text);
    EXPECT_TRUE(qx_is_code(SetMemberPropertyInPoolVPDFile(member, "PRIORITY", BAD_CAST "5"),
                           QX_CODE_INVALID_DEFINITION));
    EXPECT_EQ(read_file(path_of(pool)), text);

    // Gone file: QX_CODE_UNEXPECTED from the reading.
    std::filesystem::remove(path_of(pool));
    EXPECT_TRUE(qx_is_code(SetPoolPropertyInPoolVPDFile(p, "NAME", BAD_CAST "x"), QX_CODE_UNEXPECTED));
    EXPECT_TRUE(qx_is_code(vpd_WriteVPD(pool), QX_CODE_UNEXPECTED));
}

TEST_F(VpdWriter, MachinePartMadeOnDemandAndParentInfoCleared)
{
    VP_POOL_HANDLE pool = add_pool(1);
    StoreLock lock;
    PoolDef* p = pool_of(pool);
    p->parent_pool_name = "P";
    p->parent_pool_address = 0x0A000001;
    ASSERT_TRUE(qx_succeeded(vpd_WriteVPD(pool)));
    std::string text = read_file(path_of(pool));
    text.erase(text.find("  <MACHINE_SETTINGS/>\n"), 22);
    write_file(path_of(pool), text);
    ASSERT_TRUE(qx_succeeded(SetPoolMountPointForCurrentMachineInVPD(p, BAD_CAST "/Volumes/P")));
    ASSERT_TRUE(qx_succeeded(SetPoolMountPointForCurrentMachineInVPD(p, BAD_CAST "/Volumes/Q")));
    ASSERT_TRUE(qx_succeeded(RemovePoolInfoFromVPDFile(p)));
    const std::string after = read_file(path_of(pool));
    EXPECT_NE(after.find("<PARENT_POOL_NAME/>\n      <PARENT_POOL_IP_ADDRESS/>"), std::string::npos);
    EXPECT_NE(
        after.find(
            "  <MACHINE_SETTINGS>\n    <MACHINE GUID=\"00000000000000000000000000000000\">\n      "
            "<POOL_MOUNT_POINT GUID=\"0102030405060708090A0B0C0D0E0F10\">/Volumes/Q</POOL_MOUNT_POINT>\n"
            "    </MACHINE>\n  </MACHINE_SETTINGS>\n"),
        std::string::npos)
        << after;
}

TEST_F(VpdWriter, HostileFilesAreRefusedAndNotWritten)
{
    VP_POOL_HANDLE pool = add_pool(1);
    const std::string path = path_of(pool);
    const std::string good = read_file(path);
    const std::string secret = root_.join("secret.txt");
    write_file(secret, "top secret");
    const std::string body = good.substr(good.find("<VOLUME_POOL_DEFINITION"));
    const std::string with_name = [&] {
        std::string t = body;
        t.replace(t.find("<NAME>pool 1</NAME>"), 19, "<NAME>&x;</NAME>");
        return t;
    }();
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"external entity", "<?xml version=\"1.0\"?>\n<!DOCTYPE V [<!ENTITY x SYSTEM \"file://" + secret +
                                "\">]>\n" + with_name},
        {"entity expansion", "<?xml version=\"1.0\"?>\n<!DOCTYPE V [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY x "
                             "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>\n" +
                                 with_name},
        {"network DTD", "<?xml version=\"1.0\"?>\n<!DOCTYPE V SYSTEM \"http://127.0.0.1:9/x.dtd\">\n" + body},
        {"over the cap", good + std::string(kMaxDefinitionSize, ' ')},
        {"cut short", good.substr(0, good.size() / 2)},
        {"not UTF-8",
         [&] {
             std::string t = good;
             t.replace(t.find("<NAME>pool 1</NAME>"), 19, "<NAME>\xe9t\xe9</NAME>");
             return t;
         }()},
        {"not UTF-8 though declared Latin-1",
         [&] {
             std::string t = good;
             t.replace(t.find("UTF-8"), 5, "ISO-8859-1");
             t.replace(t.find("<NAME>pool 1</NAME>"), 19, "<NAME>\xe9t\xe9</NAME>");
             return t;
         }()},
        {"deep nesting", good.substr(0, good.find("<MACHINE_SETTINGS/>")) + std::string(300 * 3, ' ') +
                             [] {
                                 std::string t;
                                 for (int i = 0; i < 300; ++i)
                                     t += "<a>";
                                 for (int i = 0; i < 300; ++i)
                                     t += "</a>";
                                 return t;
                             }() +
                             "</VOLUME_POOL_DEFINITION>\n"},
    };
    StoreLock lock;
    for (const Case& c : cases) {
        write_file(path, c.bytes);
        EXPECT_TRUE(qx_is_code(SetPoolPropertyInPoolVPDFile(pool_of(pool), "NAME", BAD_CAST "n"),
                               QX_CODE_INVALID_DEFINITION))
            << c.what;
        EXPECT_TRUE(qx_failed(vpd_WriteVPD(pool))) << c.what;
        EXPECT_EQ(read_file(path), c.bytes) << c.what;
    }
    EXPECT_EQ(names_in(folder_).size(), 1u);
}

TEST_F(VpdWriter, SaveOntoAFullVolumeKeepsTheOldFile)
{
    TmpfsMount small(root_.join("small"), "size=64k");
    ASSERT_TRUE(qx_succeeded(vpd_SetVPDDirectory(small.path().c_str())));
    VP_POOL_HANDLE pool = add_pool(1, "small");
    const std::string path = path_of(pool);
    const std::string before = read_file(path);
    // Fill the volume, then make the definition larger than what is left.
    {
        std::ofstream filler(small.path() + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    for (int i = 0; i < 16; ++i)
        add_member(pool, static_cast<std::uint8_t>(0x40 + i * 2));
    {
        StoreLock lock;
        for (auto& m : pool_of(pool)->members)
            m->suggested_path = std::string(400, 'p');
    }
    EXPECT_TRUE(qx_is_code(vpd_WriteVPD(pool), QX_CODE_UNEXPECTED));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(names_in(small.path()),
              (std::set<std::string>{"0102030405060708090A0B0C0D0E0F10.vpd", "filler"}));
}

} // namespace

TEST(VpdFileNames, KindAndSeparatorTable)
{
    const struct {
        const char* mount;
        VPFileKind kind;
        const char* path;
    } cases[] = {
        {"/Volumes/A", VPFileKind::Identity, "/Volumes/A/.VolumeGUID.vpg"},
        {"/Volumes/A/", VPFileKind::Definition, "/Volumes/A/DEFINITION.VPD"},
        {"C:\\", VPFileKind::Definition, "C:\\DEFINITION.VPD"},
        {"/", VPFileKind::Identity, "/.VolumeGUID.vpg"},
        {"/m/\xff\xfe", VPFileKind::Definition, "/m/\xff\xfe/DEFINITION.VPD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetVPFileName(c.mount, c.kind), c.path) << c.mount;
}

TEST_F(VpdWriter, PropertyReadBackAsStoredAndMissingPartsReported)
{
    VP_POOL_HANDLE pool = add_pool(1, "A & <B> \xc3\xa9");
    StoreLock lock;
    PoolDef* p = pool_of(pool);
    XmlDoc doc;
    ASSERT_TRUE(qx_succeeded(GetXmlDocForPool(p, &doc)));
    ASSERT_NE(GetPoolNodeFromDocByGUID(doc.get(), p->guid), nullptr);

    std::string text = "left over";
    ASSERT_TRUE(qx_succeeded(GetPoolPropertyInPoolVPDFile(p, "NAME", &text)));
    EXPECT_EQ(text, "A & <B> \xc3\xa9");
    ASSERT_TRUE(qx_succeeded(GetPoolPropertyInPoolVPDFile(p, "PARENT_POOL_NAME", &text)));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(qx_succeeded(SetPoolPropertyInPoolVPDFile(p, "STRATEGY", BAD_CAST "2")));
    ASSERT_TRUE(qx_succeeded(GetPoolPropertyInPoolVPDFile(p, "STRATEGY", &text)));
    EXPECT_EQ(text, "2");

    EXPECT_TRUE(qx_is_code(GetPoolPropertyInPoolVPDFile(p, "NO_SUCH", &text), QX_CODE_INVALID_DEFINITION));
    std::string other = read_file(path_of(pool));
    other.replace(other.find("GUID=\"0102"), 10, "GUID=\"FF02");
    write_file(path_of(pool), other);
    EXPECT_TRUE(qx_is_code(GetPoolPropertyInPoolVPDFile(p, "NAME", &text), QX_CODE_INVALID_DEFINITION));
    write_file(path_of(pool), "<not closed");
    EXPECT_TRUE(qx_is_code(GetPoolPropertyInPoolVPDFile(p, "NAME", &text), QX_CODE_INVALID_DEFINITION));
    EXPECT_TRUE(qx_is_code(GetXmlDocForPool(p, &doc), QX_CODE_INVALID_DEFINITION));
    EXPECT_EQ(doc, nullptr);
    std::filesystem::remove(path_of(pool));
    EXPECT_TRUE(qx_is_code(GetPoolPropertyInPoolVPDFile(p, "NAME", &text), QX_CODE_UNEXPECTED));
}

TEST_F(VpdWriter, PoolTagRemovedFromAFoldersDefinitionAtomically)
{
    // A folder whose name is not UTF-8, holding one file with three pools.
    const std::string folder = root_.join("vol\xff");
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/DEFINITION.VPD";
    std::string pools;
    for (std::uint8_t seed : {0x01, 0x21, 0x41}) {
        const std::string guid = GuidText(guid_of(seed));
        pools += "    <VOLUME_POOL GUID=\"" + guid + "\">\n      <NAME>" + guid +
                 "</NAME>\n      <MEMBERS_LIST/>\n    </VOLUME_POOL>\n";
    }
    const std::string machine =
        "  <MACHINE_SETTINGS>\n    <MACHINE GUID=\"00000000000000000000000000000000\"/>\n"
        "  </MACHINE_SETTINGS>\n";
    write_file(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VOLUME_POOL_DEFINITION VERSION=\"1\">\n"
                     "  <VOLUME_POOL_LIST>\n" +
                         pools + "  </VOLUME_POOL_LIST>\n" + machine + "</VOLUME_POOL_DEFINITION>\n");

    ASSERT_TRUE(qx_succeeded(RemovePoolTagFromVPD(folder.c_str(), guid_of(0x21))));
    const std::string after = read_file(path);
    EXPECT_EQ(after.find(GuidText(guid_of(0x21))), std::string::npos) << after;
    EXPECT_NE(after.find("<NAME>" + GuidText(guid_of(0x01)) + "</NAME>"), std::string::npos) << after;
    EXPECT_NE(after.find("<NAME>" + GuidText(guid_of(0x41)) + "</NAME>"), std::string::npos) << after;
    EXPECT_NE(after.find(machine), std::string::npos) << after;
    EXPECT_EQ(names_in(folder), std::set<std::string>{"DEFINITION.VPD"});

    // Gone already: reported, the file untouched.
    EXPECT_TRUE(
        qx_is_code(RemovePoolTagFromVPD((folder + "/").c_str(), guid_of(0x21)), QX_CODE_DOES_NOT_EXIST));
    EXPECT_EQ(read_file(path), after);
    write_file(path, "<VOLUME_POOL_DEFINITION><VOLUME_POOL_LIST>");
    EXPECT_TRUE(qx_is_code(RemovePoolTagFromVPD(folder.c_str(), guid_of(0x01)), QX_CODE_INVALID_DEFINITION));
    EXPECT_EQ(read_file(path), "<VOLUME_POOL_DEFINITION><VOLUME_POOL_LIST>");
    std::filesystem::remove(path);
    EXPECT_TRUE(qx_failed(RemovePoolTagFromVPD(folder.c_str(), guid_of(0x01))));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}
