// The application's images and the two small widgets.
#include <wx/frame.h>
#include <wx/sizer.h>

#include <filesystem>
#include <fstream>

#include "vpui/shell/custom_widgets.h"
#include "vpui/shell/ui_resources.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using Resources = GuiTest;

// The first bytes of a PNG file and its IHDR's width and height.
bool png_of_size(const std::string& path, int size)
{
    std::ifstream in(path, std::ios::binary);
    // 24 bytes: the 8 byte signature, the chunk's length and type of 4 bytes each, then the width
    // at 16 and the height at 20.
    unsigned char head[24] = {};
    if (!in.read(reinterpret_cast<char*>(head), sizeof head))
        return false;
    // PNG stores its numbers with the high byte first: 0, 0, 0, 32 is 32.
    auto be32 = [&](int at) {
        return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3];
    };
    // The name starts at byte 1, after a first byte that is not a letter.
    return std::string(reinterpret_cast<char*>(head) + 1, 3) == "PNG" && be32(16) == size && be32(20) == size;
}

TEST_F(Resources, EachImageLoadsAsAPngOfItsSize)
{
    const wxString folder = ResourcesFolder();
    ASSERT_FALSE(folder.empty());
    UIResources loaded;
    ASSERT_TRUE(LoadUIResources(folder, loaded));
    for (const UIResourceFile& entry : kUIResourceFiles) {
        // Checks the file itself, apart from the loaded image, whose size alone would not show
        // that the file has another.
        EXPECT_TRUE(png_of_size((folder + "/" + entry.file).utf8_string(), entry.size)) << entry.file;
        const wxImage& image = loaded.*entry.member;
        EXPECT_EQ(image.GetSize(), wxSize(entry.size, entry.size)) << entry.file;
        // The harness filled the application's own copy at start.
        EXPECT_TRUE((g_resources.*entry.member).IsOk()) << entry.file;
    }
    const wxIconBundle icons = WindowIcons(folder);
    // Without a fallback only an icon of exactly this size is returned; otherwise another size
    // could stand in for a missing one.
    EXPECT_TRUE(icons.GetIcon(16, wxIconBundle::FALLBACK_NONE).IsOk());
    EXPECT_TRUE(icons.GetIcon(32, wxIconBundle::FALLBACK_NONE).IsOk());
}

TEST_F(Resources, LoadingStopsAtTheFirstMissingImage)
{
    const std::string copy = root_.join("resources");
    // A copy, so the folder that other tests load from keeps all its images.
    std::filesystem::copy(ResourcesFolder().utf8_string(), copy, std::filesystem::copy_options::recursive);
    std::filesystem::remove(copy + "/" + kUIResourceFiles[5].file);
    UIResources loaded;
    EXPECT_FALSE(LoadUIResources(wxString::FromUTF8(copy), loaded));
    // Loading follows the table's order and keeps what it has: with entry 5 gone, entries 0 to 4
    // are loaded and the rest stay empty.
    for (std::size_t k = 0; k < kUIResourceCount; ++k)
        EXPECT_EQ((loaded.*kUIResourceFiles[k].member).IsOk(), k < 5) << kUIResourceFiles[k].file;
}

TEST_F(Resources, CaptionedButtonCentresItsBitmapAboveTheCaption)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Buttons");
    const wxBitmap bitmap(g_resources.mainShowLog);
    const wxString caption = "Show Log... with a long caption";
    auto* button = new TextBitmapButton(frame, wxID_ANY, bitmap, caption);
    const wxBitmap labeled = button->CreateLabeledBitmap();
    const wxSize text = GetTextSize(caption, nullptr);
    // The caption has to be the wider of the two, as the width expected below comes from the
    // caption.
    ASSERT_GT(text.x, bitmap.GetWidth());
    EXPECT_EQ(labeled.GetWidth(), text.x + 4);
    EXPECT_EQ(labeled.GetHeight(), bitmap.GetHeight() + text.y + 2);
    EXPECT_EQ(button->GetBitmap().GetSize(), labeled.GetSize());
    // The image's middle pixel lands in the middle of the picture's top part.
    const wxImage picture = labeled.ConvertToImage();
    const wxImage plain = bitmap.ConvertToImage();
    // The image is centred: in a picture 204 wide, an image 32 wide starts at 86.
    const int left = (labeled.GetWidth() - plain.GetWidth()) / 2;
    for (const wxPoint at : {wxPoint(6, 8), wxPoint(16, 16), wxPoint(24, 20)}) {
        // A pixel that is not fully opaque may mix with the background, so its colour cannot be
        // compared.
        if (plain.HasAlpha() && plain.GetAlpha(at.x, at.y) != 255)
            continue;
        EXPECT_EQ(picture.GetRed(left + at.x, at.y), plain.GetRed(at.x, at.y)) << at.x << "," << at.y;
        EXPECT_EQ(picture.GetBlue(left + at.x, at.y), plain.GetBlue(at.x, at.y)) << at.x << "," << at.y;
    }
}

TEST_F(Resources, ScrollingAreaGrowsToTheNextStep)
{
    struct Case {
        int min_width;
        bool scroll_x;
        int expected;
    };
    // With a step of 20 the width goes to the next multiple above it, even from an exact one: 99
    // gives 100, but 100 gives 120. Without horizontal scrolling it stays as it is.
    const Case cases[] = {{100, true, 120}, {105, true, 120}, {100, false, 100}, {99, true, 100}};
    // Narrower than each minimum width, so the window's own size does not decide the result.
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Scrolling", wxDefaultPosition, wxSize(50, 50));
    for (const Case& c : cases) {
        auto* panel = new ScrolledPanel(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(c.min_width, 40);
        panel->SetSizer(sizer);
        panel->SetupScrolling(c.scroll_x, true, 20, 20);
        EXPECT_EQ(panel->GetVirtualSize().x, c.expected) << c.min_width;
        // Start values that no rate can have, so a call that left them alone would fail the
        // checks.
        int rate_x = -1, rate_y = -1;
        panel->GetScrollPixelsPerUnit(&rate_x, &rate_y);
        EXPECT_EQ(rate_x, c.scroll_x ? 20 : 0);
        EXPECT_EQ(rate_y, 20);
        panel->Destroy();
    }
}

} // namespace
} // namespace VP_UI::testing
