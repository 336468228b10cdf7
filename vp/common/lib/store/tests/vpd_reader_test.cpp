#include <gtest/gtest.h>

#include <filesystem>

#include "qx/qx_log.h"
#include "store_test_support.h"
#include "vplib/vp_definition_identity.h"

namespace {

using storetest::guid_of;
using storetest::LoggedStoreTest;
using storetest::read_file;
using storetest::write_file;
using namespace vpstore;

// A valid file: pool 0102..10 "Media", two members with priorities 2 and 1.
const std::string kGood = R"(<?xml version="1.0" encoding="UTF-8"?>
<VOLUME_POOL_DEFINITION VERSION="1">
  <VOLUME_POOL_LIST>
    <VOLUME_POOL GUID="0102030405060708090A0B0C0D0E0F10">
      <PARENT_POOL_NAME/>
      <PARENT_POOL_IP_ADDRESS/>
      <NAME>Media</NAME>
      <STRATEGY>1</STRATEGY>
      <SECONDARY_STRATEGY>0</SECONDARY_STRATEGY>
      <AMBIGUITY_RESOLUTION>2</AMBIGUITY_RESOLUTION>
      <REBUILD_SPOTLIGHT_DB>0</REBUILD_SPOTLIGHT_DB>
      <MEMBERS_LIST>
        <MEMBER GUID="3132333435363738393A3B3C3D3E3F40" TYPE="LOCAL">
          <PRIORITY>2</PRIORITY>
          <SOFT_LIMIT>90</SOFT_LIMIT>
          <OPTIMIZATION_LIMIT>90</OPTIMIZATION_LIMIT>
          <NEAR_LINE_TARGET/>
          <AFFINITY/>
          <COLOUR>9600FF</COLOUR>
          <SUGGESTED_PATH/>
          <SUGGESTED_NAME/>
          <DEVICE_NAME/>
        </MEMBER>
        <MEMBER GUID="4142434445464748494A4B4C4D4E4F50" TYPE="NETWORK">
          <PRIORITY>1</PRIORITY>
          <SOFT_LIMIT>90</SOFT_LIMIT>
          <OPTIMIZATION_LIMIT>90</OPTIMIZATION_LIMIT>
          <NEAR_LINE_TARGET/>
          <AFFINITY/>
          <COLOUR>FF7F00</COLOUR>
          <SUGGESTED_PATH/>
          <SUGGESTED_NAME/>
          <DEVICE_NAME/>
        </MEMBER>
      </MEMBERS_LIST>
    </VOLUME_POOL>
  </VOLUME_POOL_LIST>
  <MACHINE_SETTINGS>
    <MACHINE GUID="00000000000000000000000000000000">
      <AUTOMOUNT_POOL GUID="0102030405060708090A0B0C0D0E0F10">0</AUTOMOUNT_POOL>
    </MACHINE>
  </MACHINE_SETTINGS>
</VOLUME_POOL_DEFINITION>
)";

std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string nested(int depth)
{
    std::string t;
    for (int i = 0; i < depth; ++i)
        t += "<x>";
    for (int i = 0; i < depth; ++i)
        t += "</x>";
    return t;
}

class VpdReader : public LoggedStoreTest {
  protected:
    // The log written since the last call.
    std::string take_log()
    {
        const std::string all = log_text();
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    std::string file(const std::string& bytes, const std::string& name = "pool.vpd")
    {
        const std::string path = folder_ + "/" + name;
        write_file(path, bytes);
        return path;
    }
    std::size_t pool_count()
    {
        StoreLock lock;
        return TheStore().pools.size();
    }
    std::size_t pooled_count()
    {
        StoreLock lock;
        return TheStore().pooled.size();
    }
    std::size_t seen_ = 0;
};

TEST_F(VpdReader, RefusedFilesLeaveStoreAndFileAlone)
{
    const std::string secret = root_.join("secret.txt");
    write_file(secret, "top secret");
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t code;
        const char* message;
    } cases[] = {
        {"newer version", replaced(kGood, "VERSION=\"1\"", "VERSION=\"2\""), QX_CODE_VERSION_MISMATCH,
         "has a newer VPD version (parsed version: 2, current version: 1)"},
        {"version not first", replaced(kGood, "VERSION=\"1\"", "X=\"1\" VERSION=\"1\""),
         QX_CODE_INVALID_DEFINITION, "Bad or missing VERSION property in VOLUME_POOL_DEFINITION tag"},
        {"bare root", replaced(kGood, " VERSION=\"1\"", ""), QX_CODE_INVALID_DEFINITION,
         "Bad or missing VERSION property"},
        {"bare member", replaced(kGood, " GUID=\"3132333435363738393A3B3C3D3E3F40\" TYPE=\"LOCAL\"", ""),
         QX_CODE_INVALID_DEFINITION, "Missing properties of MEMBER tag"},
        {"type before guid",
         replaced(kGood, "GUID=\"3132333435363738393A3B3C3D3E3F40\" TYPE=\"LOCAL\"",
                  "TYPE=\"LOCAL\" GUID=\"3132333435363738393A3B3C3D3E3F40\""),
         QX_CODE_INVALID_DEFINITION, "Missing properties of MEMBER tag"},
        {"member without type", replaced(kGood, " TYPE=\"LOCAL\"", ""), QX_CODE_INVALID_DEFINITION,
         "Missing TYPE property in MEMBER tag"},
        {"bad type", replaced(kGood, "TYPE=\"LOCAL\"", "TYPE=\"DISK\""), QX_CODE_INVALID_DEFINITION,
         "Incorrect value DISK of TYPE property"},
        {"name in member", replaced(kGood, "<PRIORITY>2</PRIORITY>", "<PRIORITY>2</PRIORITY><NAME>x</NAME>"),
         QX_CODE_INVALID_DEFINITION, "NAME tag in VPD"},
        {"strategy missing", replaced(kGood, "<STRATEGY>1</STRATEGY>", "<STRATEGY/>"),
         QX_CODE_INVALID_DEFINITION, "Missing strategy value in VPD"},
        {"strategy signed", replaced(kGood, "<STRATEGY>1</STRATEGY>", "<STRATEGY>+1</STRATEGY>"),
         QX_CODE_INVALID_DEFINITION, "Unable to convert string +1 to UINT32"},
        {"soft limit over 100", replaced(kGood, "<SOFT_LIMIT>90", "<SOFT_LIMIT>101"),
         QX_CODE_INVALID_DEFINITION, "Incorrect value in SOFT_LIMIT tag"},
        {"colour", replaced(kGood, "9600FF", "96G0FF"), QX_CODE_INVALID_DEFINITION,
         "String 96G0FF in colour tag is not in RGB format"},
        {"bad address",
         replaced(kGood, "<PARENT_POOL_IP_ADDRESS/>",
                  "<PARENT_POOL_IP_ADDRESS>1.2.3</PARENT_POOL_IP_ADDRESS>"),
         QX_CODE_GENERIC, "Unable to convert the string in PARENT_POOL_IP_ADDRESS tag to an IP address"},
        {"automount not a flag", replaced(kGood, ">0</AUTOMOUNT_POOL>", ">yes</AUTOMOUNT_POOL>"),
         QX_CODE_INVALID_DEFINITION, "Value string \"yes\" in tag AUTOMOUNT_POOL"},
        {"no name", replaced(kGood, "<NAME>Media</NAME>", "<NAME/>"), QX_CODE_INVALID_DEFINITION,
         "Name of pool 0102030405060708090A0B0C0D0E0F10 is not set"},
        {"member twice",
         replaced(kGood, "4142434445464748494A4B4C4D4E4F50", "3132333435363738393A3B3C3D3E3F40"),
         QX_CODE_ALREADY_POOLED, "Member 3132333435363738393A3B3C3D3E3F40 found twice"},
        {"second pool, same GUID",
         replaced(kGood, "  </VOLUME_POOL_LIST>",
                  [] {
                      const auto from = kGood.find("    <VOLUME_POOL ");
                      const auto members = kGood.find("      <MEMBERS_LIST>");
                      return kGood.substr(from, members - from) +
                             "      <MEMBERS_LIST/>\n    </VOLUME_POOL>\n  </VOLUME_POOL_LIST>";
                  }()),
         QX_CODE_INVALID_DEFINITION, "More than one pool is defined in VPD"},
        {"an empty pool list first",
         replaced(kGood, "  <VOLUME_POOL_LIST>\n", "  <VOLUME_POOL_LIST/>\n  <VOLUME_POOL_LIST>\n"),
         QX_CODE_INVALID_DEFINITION, "More than one VOLUME_POOL_LIST tag"},
        {"other root",
         replaced(replaced(kGood, "<VOLUME_POOL_DEFINITION", "<POOLS"), "</VOLUME_POOL_DEFINITION>",
                  "</POOLS>"),
         QX_CODE_GENERIC, "Opened an unknown tag POOLS"},
        {"cut short", kGood.substr(0, kGood.find("Media") + 3), QX_CODE_INVALID_DEFINITION,
         "Incorrectly formatted VPD file"},
        {"empty", "", QX_CODE_INVALID_DEFINITION, "Incorrectly formatted VPD file"},
        {"not UTF-8",
         replaced(kGood, "Media",
                  "M\xe9"
                  "dia"),
         QX_CODE_INVALID_DEFINITION, "Definition file is not UTF-8 text"},
        {"not UTF-8 though declared Latin-1",
         replaced(replaced(kGood, "UTF-8", "ISO-8859-1"), "Media",
                  "M\xe9"
                  "dia"),
         QX_CODE_INVALID_DEFINITION, "Definition file is not UTF-8 text"},
        {"deep nesting", replaced(kGood, "<MEMBERS_LIST>", "<MEMBERS_LIST>" + nested(300)),
         QX_CODE_INVALID_DEFINITION, "Opened an unknown tag x"},
        {"external entity",
         replaced(
             replaced(kGood, "<VOLUME_POOL_DEFINITION",
                      "<!DOCTYPE V [<!ENTITY x SYSTEM \"file://" + secret + "\">]>\n<VOLUME_POOL_DEFINITION"),
             "<NAME>Media", "<NAME>&x;"),
         QX_CODE_INVALID_DEFINITION, "has a DOCTYPE"},
        {"entity expansion",
         replaced(replaced(kGood, "<VOLUME_POOL_DEFINITION",
                           "<!DOCTYPE V [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY x \"&a;&a;&a;&a;&a;&a;\">]>\n"
                           "<VOLUME_POOL_DEFINITION"),
                  "<NAME>Media", "<NAME>&x;"),
         QX_CODE_INVALID_DEFINITION, "has a DOCTYPE"},
        {"network DTD",
         replaced(kGood, "<VOLUME_POOL_DEFINITION",
                  "<!DOCTYPE V SYSTEM \"http://127.0.0.1:9/v.dtd\">\n<VOLUME_POOL_DEFINITION"),
         QX_CODE_INVALID_DEFINITION, "has a DOCTYPE"},
        {"over the cap", kGood + std::string(kMaxDefinitionSize, ' '), QX_CODE_INVALID_DEFINITION,
         "is larger than a definition file may be"},
    };
    for (const Case& c : cases) {
        const std::string path = file(c.bytes);
        take_log();
        VP_POOL_HANDLE pool = reinterpret_cast<VP_POOL_HANDLE>(1);
        const qx_result r = vpd_ReadVPD(path.c_str(), &pool);
        EXPECT_TRUE(qx_failed(r) && qx_is_code(r, c.code)) << c.what << " " << std::hex << r;
        EXPECT_EQ(pool, nullptr) << c.what;
        const std::string log = take_log();
        EXPECT_NE(log.substr(0, log.find('\n')).find(c.message), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(pool_count(), 0u) << c.what;
        EXPECT_EQ(pooled_count(), 0u) << c.what;
        EXPECT_EQ(read_file(path), c.bytes) << c.what;
    }
}

TEST_F(VpdReader, AcceptedOddities)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"version 0", replaced(kGood, "VERSION=\"1\"", "VERSION=\"0\"")},
        {"unknown element with children", replaced(kGood, "<NAME>", "<X a=\"1\"><Y>t</Y><NAME/></X><NAME>")},
        {"status out of range", replaced(kGood, "</MACHINE>",
                                         "<AMBIGUITY_CHECK_STATUS GUID=\"0102030405060708090A0B0C0D0E0F10\">7"
                                         "</AMBIGUITY_CHECK_STATUS></MACHINE>")},
        {"other machine, malformed",
         replaced(kGood, "</MACHINE_SETTINGS>",
                  "<MACHINE GUID=\"11111111111111111111111111111111\">"
                  "<AUTOMOUNT_POOL GUID=\"nonsense\">maybe</AUTOMOUNT_POOL></MACHINE>"
                  "</MACHINE_SETTINGS>")},
        {"lower-case GUIDs",
         replaced(kGood, "0A0B0C0D0E0F10\">\n      <PARENT", "0a0b0c0d0e0f10\">\n      <PARENT")},
        {"name in references", replaced(kGood, "<NAME>Media</NAME>", "<NAME>&#77;e&#x64;ia</NAME>")},
    };
    for (const Case& c : cases) {
        const std::string path = file(c.bytes);
        VP_POOL_HANDLE pool = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &pool))) << c.what;
        StoreLock lock;
        PoolDef* p = pool_of(pool);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(*p->name, "Media") << c.what;
        EXPECT_EQ(p->automount, 0) << c.what;
        EXPECT_EQ(p->ambiguity_check_status, 1u) << c.what;
        EXPECT_EQ(p->members.size(), 2u) << c.what;
        EXPECT_EQ(read_file(path), c.bytes) << c.what; // a good file is not rewritten
        // The clients' reader, without the store, finds the same pool.
        QXGUID guid{};
        std::string name;
        EXPECT_TRUE(VP::ReadPoolIdentity(c.bytes, &guid, &name)) << c.what;
        EXPECT_EQ(name, *p->name) << c.what;
        EXPECT_TRUE(qx_guid_equal(&guid, &p->guid)) << c.what;
        vpd_Clear();
    }
}

TEST_F(VpdReader, InterruptedAdditionsLoadRenumberedAndAreSavedBack)
{
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"duplicate priorities", replaced(kGood, "<PRIORITY>2</PRIORITY>", "<PRIORITY>1</PRIORITY>")},
        {"empty priority", replaced(kGood, "<PRIORITY>2</PRIORITY>", "<PRIORITY/>")},
        {"missing colour", replaced(kGood, "<COLOUR>FF7F00</COLOUR>", "<COLOUR/>")},
    };
    for (const Case& c : cases) {
        const std::string path = file(c.bytes, "0102030405060708090A0B0C0D0E0F10.vpd");
        take_log();
        VP_POOL_HANDLE pool = nullptr;
        ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &pool))) << c.what;
        EXPECT_NE(take_log().find("Pool Media (0102030405060708090A0B0C0D0E0F10) had members"),
                  std::string::npos);
        StoreLock lock;
        PoolDef* p = pool_of(pool);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->members.front()->priority, 1u) << c.what;
        EXPECT_EQ(p->members.back()->priority, 2u) << c.what;
        EXPECT_TRUE(p->members.back()->colour.has_value()) << c.what;
        // The file now holds what memory holds, and loads without repair.
        vpd_Clear();
        ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &pool))) << c.what;
        EXPECT_EQ(take_log().find("had members"), std::string::npos) << c.what;
        EXPECT_EQ(pool_of(pool)->members.front()->priority, 1u) << c.what;
        vpd_Clear();
    }
}

TEST_F(VpdReader, ClashesWithLoadedPools)
{
    const std::string path = file(kGood);
    VP_POOL_HANDLE first = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &first)));
    // The same file again: its members are pooled already.
    EXPECT_TRUE(qx_is_code(vpd_ReadVPD(path.c_str(), nullptr), QX_CODE_ALREADY_POOLED));
    const auto from = kGood.find("      <MEMBERS_LIST>");
    const auto to = kGood.find("    </VOLUME_POOL>");
    const std::string empty = kGood.substr(0, from) + "      <MEMBERS_LIST/>\n" + kGood.substr(to);
    EXPECT_TRUE(qx_is_code(vpd_ReadVPD(file(empty, "b.vpd").c_str(), nullptr), QX_CODE_POOL_NAME_EXISTS));
    const std::string renamed = replaced(empty, "<NAME>Media", "<NAME>Other");
    EXPECT_TRUE(qx_is_code(vpd_ReadVPD(file(renamed, "c.vpd").c_str(), nullptr), QX_CODE_POOL_GUID_EXISTS));
    EXPECT_EQ(pool_count(), 1u);

    VP_POOL_HANDLE same_name = nullptr, same_guid = nullptr;
    qx_char* where = nullptr;
    ASSERT_TRUE(qx_succeeded(
        vpd_TestVPDForConflicts(file(renamed, "c.vpd").c_str(), &same_name, &same_guid, &where)));
    EXPECT_EQ(same_name, nullptr);
    EXPECT_EQ(same_guid, first);
    EXPECT_STREQ(where, (folder_ + "/0102030405060708090A0B0C0D0E0F10.vpd").c_str());
    qx_memory_deallocate(where);
    EXPECT_TRUE(qx_is_code(vpd_TestVPDForConflicts(nullptr, &same_name, &same_guid, nullptr),
                           QX_CODE_INVALID_ARGUMENT));
}

TEST_F(VpdReader, WrittenFilesLoadBackIntoEqualRecords)
{
    VP_POOL_HANDLE pool = add_pool(1, "Pool & <Co> \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
    for (std::uint32_t t = 1; t <= 6; ++t)
        add_member(pool, static_cast<std::uint8_t>(0x20 + 16 * t), t);
    {
        StoreLock lock;
        PoolDef* p = pool_of(pool);
        p->strategy = 3;
        p->secondary_strategy = 2;
        p->ambiguity_resolution = 1;
        p->rebuild_spotlight = 1;
        p->parent_pool_name = "Up & \"away\"";
        p->parent_pool_address = 0x7F000001;
        std::uint32_t priority = 6;
        for (auto& m : p->members) {
            m->priority = priority--;
            m->soft_limit = 80;
            m->optimization_limit = 70;
            m->colour = "00a33d";
            m->affinity = ".mp3 .wav";
            m->suggested_path = "/media/u/Disk <" + std::to_string(priority) + ">";
            m->suggested_name = "Disk \xe2\x82\xac";
            m->device_name = "sd" + std::to_string(priority);
        }
        p->members.front()->near_line_target = p->members.back()->guid;
        ASSERT_TRUE(qx_succeeded(vpd_WriteVPD(pool)));
        XmlText mount, report;
        ASSERT_TRUE(EscapeText("/Volumes/Pool & Co", &mount));
        ASSERT_TRUE(EscapeText("/reports/a<b>.txt", &report));
        ASSERT_TRUE(qx_succeeded(SetPoolMountPointForCurrentMachineInVPD(p, mount.get())));
        ASSERT_TRUE(qx_succeeded(SetPoolAutomountPreferenceForCurrentMachineInVPD(p, 0)));
        ASSERT_TRUE(qx_succeeded(SetPoolAmbiguityCheckStatusForCurrentMachineInVPD(p, 3, report.get())));
        MemberDef* m = p->members.front().get();
        ASSERT_TRUE(qx_succeeded(SetMemberPersistenceForCurrentMachineInVPD(m, true)));
        ASSERT_TRUE(qx_succeeded(SetMemberOriginalMountPointForCurrentMachineInVPD(m, mount.get())));
    }
    const std::string path = path_of(pool);
    vpd_Clear();
    VP_POOL_HANDLE back = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(path.c_str(), &back)));
    StoreLock lock;
    PoolDef* p = pool_of(back);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p->name, "Pool & <Co> \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(p->strategy, 3u);
    EXPECT_EQ(p->secondary_strategy, 2u);
    EXPECT_EQ(p->ambiguity_resolution, 1u);
    EXPECT_EQ(p->rebuild_spotlight, 1);
    EXPECT_EQ(*p->parent_pool_name, "Up & \"away\"");
    EXPECT_EQ(p->parent_pool_address, 0x7F000001u);
    EXPECT_EQ(*p->machine_mount_point, "/Volumes/Pool & Co");
    EXPECT_EQ(p->automount, 0);
    EXPECT_EQ(p->ambiguity_check_status, 3u);
    EXPECT_EQ(*p->ambiguity_report_path, "/reports/a<b>.txt");
    ASSERT_EQ(p->members.size(), 6u);
    std::uint32_t type = 1, priority = 6;
    for (auto& m : p->members) {
        EXPECT_TRUE(qx_guid_equal(
            &m->guid, &static_cast<const QXGUID&>(guid_of(static_cast<std::uint8_t>(0x20 + 16 * type)))));
        EXPECT_EQ(m->type, type++);
        EXPECT_EQ(m->priority, priority--);
        EXPECT_EQ(m->soft_limit, 80u);
        EXPECT_EQ(m->optimization_limit, 70u);
        EXPECT_EQ(*m->colour, "00a33d");
        EXPECT_EQ(*m->affinity, ".mp3 .wav");
        EXPECT_EQ(*m->suggested_path, "/media/u/Disk <" + std::to_string(priority) + ">");
        EXPECT_EQ(*m->suggested_name, "Disk \xe2\x82\xac");
        EXPECT_EQ(*m->device_name, "sd" + std::to_string(priority));
    }
    MemberDef* first = p->members.front().get();
    EXPECT_TRUE(qx_guid_equal(&first->near_line_target, &p->members.back()->guid));
    EXPECT_TRUE(first->flags & kFlagPersistence);
    EXPECT_EQ(*first->original_mount_point, "/Volumes/Pool & Co");
    EXPECT_FALSE(p->members.back()->original_mount_point);
    for (std::uint32_t t = 1; t <= 6; ++t)
        EXPECT_TRUE(PoolMembersListContainsMemberWithGUID(guid_of(static_cast<std::uint8_t>(0x20 + 16 * t))));
}

TEST_F(VpdReader, AnImportedMachinePartLeavesOtherPoolsAlone)
{
    VP_POOL_HANDLE a = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file(kGood).c_str(), &a)));
    // Another pool's file whose machine part names pool A and A's member.
    std::string other = replaced(kGood, "0102030405060708090A0B0C0D0E0F10\">\n      <PARENT",
                                 "A1A2A3A4A5A6A7A8A9AAABACADAEAFB0\">\n      <PARENT");
    other = replaced(other, "<NAME>Media", "<NAME>Other");
    other =
        replaced(other, "3132333435363738393A3B3C3D3E3F40\" TYPE", "C1C2C3C4C5C6C7C8C9CACBCCCDCECFD0\" TYPE");
    other =
        replaced(other, "4142434445464748494A4B4C4D4E4F50\" TYPE", "D1D2D3D4D5D6D7D8D9DADBDCDDDEDFE0\" TYPE");
    other =
        replaced(other, "</MACHINE>",
                 "<AUTOMOUNT_POOL GUID=\"0102030405060708090A0B0C0D0E0F10\">1</AUTOMOUNT_POOL>"
                 "<POOL_MOUNT_POINT GUID=\"0102030405060708090A0B0C0D0E0F10\">/evil</POOL_MOUNT_POINT>"
                 "<VOLUME_MOUNT_POINT GUID=\"3132333435363738393A3B3C3D3E3F40\">/evil</VOLUME_MOUNT_POINT>"
                 "<VOLUME_PERSISTENCE GUID=\"3132333435363738393A3B3C3D3E3F40\">1</VOLUME_PERSISTENCE>"
                 "</MACHINE>");
    VP_POOL_HANDLE b = nullptr;
    ASSERT_TRUE(qx_succeeded(vpd_ReadVPD(file(other, "other.vpd").c_str(), &b)));
    StoreLock lock;
    PoolDef* pa = pool_of(a);
    EXPECT_EQ(pa->automount, 0);
    EXPECT_FALSE(pa->machine_mount_point);
    EXPECT_FALSE(pa->members.front()->original_mount_point);
    EXPECT_EQ(pa->members.front()->flags & kFlagPersistence, 0u);
}

} // namespace
