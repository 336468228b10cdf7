// The modal-dialog hook: records each dialog and answers it from the script.
#include "vpui_testing/modal_script.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/colordlg.h>
#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>

#include <algorithm>
#include <sstream>

#include "vpui_testing/gui_run.h"

namespace VP_UI::testing {
namespace {

// Only the newest script answers; an outer one (the fixture's) waits.
std::vector<ModalScript*>& scripts()
{
    // Holds plain pointers, not ownership: each script adds itself in its constructor and erases
    // itself in its destructor, so no entry outlives its object. The last element is the newest
    // script.
    static std::vector<ModalScript*> stack;
    return stack;
}

// Drops the mnemonic marks, so a button labelled "&Save" compares as "Save". Scripted labels and
// the dialogs' own labels both pass through here, so either may be written with or without the
// mark.
std::string shown_text(const wxString& label)
{
    return wxStripMenuCodes(label, wxStrip_Mnemonics).utf8_string();
}

// A control's place in the dialog, for the order in which a user reads them.
std::pair<int, int> place_of(const wxWindow* control, const wxWindow* dialog)
{
    // Adds up the positions relative to each parent until the dialog itself is reached. The result
    // is (y, x) so that comparing pairs orders by row first: a button at x 10, y 5 in a panel at x
    // 0, y 200 gives {205, 10}.
    wxPoint at;
    for (const wxWindow* w = control; w != nullptr && w != dialog; w = w->GetParent())
        at += w->GetPosition();
    return {at.y, at.x};
}

// Walks the children depth first. Buttons carry their place so that describe can sort them
// afterwards; texts stay in the order of the child lists.
void collect(const wxWindow* dialog, wxWindow* window,
             std::vector<std::pair<std::pair<int, int>, std::string>>& buttons,
             std::vector<std::string>& texts)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child))
            buttons.emplace_back(place_of(button, dialog), shown_text(button->GetLabel()));
        else if (auto* text = dynamic_cast<wxStaticText*>(child))
            texts.push_back(text->GetLabelText().utf8_string());
        // A child that is itself a top-level window is another dialog or frame, and its controls
        // must not count as this dialog's.
        if (!child->IsTopLevel())
            collect(dialog, child, buttons, texts);
    }
}

DialogRecord describe(wxDialog* dialog)
{
    DialogRecord record;
    if (const wxClassInfo* info = dialog->GetClassInfo())
        record.class_name = wxString(info->GetClassName()).utf8_string();
    record.title = dialog->GetTitle().utf8_string();
    // The native choosers keep their title in the message.
    if (auto* files = dynamic_cast<wxFileDialog*>(dialog))
        record.title = files->GetMessage().utf8_string();
    else if (auto* folders = dynamic_cast<wxDirDialog*>(dialog))
        record.title = folders->GetMessage().utf8_string();
    std::vector<std::string> texts;
    std::vector<std::pair<std::pair<int, int>, std::string>> buttons;
    collect(dialog, dialog, buttons, texts);
    // Rows top to bottom, each left to right (the toolkit reorders a
    // standard button row on screen, not in the list of children).
    std::stable_sort(buttons.begin(), buttons.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& button : buttons)
        record.buttons.push_back(std::move(button.second));
    // A message box gives its text through its own interface, since one drawn by the toolkit has
    // no wxStaticText children to collect. Other dialogs get their static texts joined by line
    // breaks, so "a" and "b" become two lines.
    if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog)) {
        record.text = box->GetMessage().utf8_string();
        record.style = box->GetMessageDialogStyle();
        if (!box->GetExtendedMessage().empty())
            record.text += "\n\n" + box->GetExtendedMessage().utf8_string();
    } else {
        for (std::size_t k = 0; k < texts.size(); ++k)
            record.text += (k == 0 ? "" : "\n") + texts[k];
    }
    return record;
}

// One line for failure messages, such as: wxDialog "Title": "text" buttons: [OK] [Cancel].
std::string describe_text(const DialogRecord& r)
{
    std::ostringstream out;
    out << r.class_name << " \"" << r.title << "\": \"" << r.text << "\" buttons:";
    for (const std::string& b : r.buttons)
        out << " [" << b << "]";
    return out.str();
}

// Depth first, and the first match wins when two buttons have the same label. `label` must already
// be without mnemonic marks, as Press leaves it.
wxButton* find_button(wxWindow* window, const std::string& label)
{
    for (wxWindow* child : window->GetChildren()) {
        if (auto* button = dynamic_cast<wxButton*>(child); button && shown_text(button->GetLabel()) == label)
            return button;
        if (!child->IsTopLevel())
            if (wxButton* found = find_button(child, label))
                return found;
    }
    return nullptr;
}

// The GTK colour selection keeps the colour itself and the dialog reads it
// back after OK, so the choice goes into it. GTK's headers are not among the
// build's: its documented functions are looked up in the loaded toolkit.
bool choose_colour(wxColourDialog& dialog, const wxColour& colour)
{
    // Enough by itself where the dialog keeps its own data; under GTK the widget's colour would
    // replace it when the dialog reads it back.
    dialog.GetColourData().SetColour(colour);
#ifdef __WXGTK__
    // Handed to GTK by pointer, so the order and type of the members must stay those of GdkRGBA:
    // four doubles.
    struct Rgba {
        double red, green, blue, alpha;
    };
    using Selection = void* (*)(void* dialog);
    using Setter = void (*)(void* selection, const Rgba* colour);
    // A lookup gives null when the loaded toolkit has no such function; both pointers are tested
    // before either is called.
    const auto selection =
        reinterpret_cast<Selection>(dlsym(RTLD_DEFAULT, "gtk_color_selection_dialog_get_color_selection"));
    const auto set = reinterpret_cast<Setter>(dlsym(RTLD_DEFAULT, "gtk_color_selection_set_current_rgba"));
    if (selection == nullptr || set == nullptr || dialog.GetHandle() == nullptr)
        return false;
    // wx counts each channel from 0 to 255 and GTK from 0 to 1, so 51 becomes 0.2. The alpha of 1
    // makes the colour opaque.
    const Rgba rgba{colour.Red() / 255.0, colour.Green() / 255.0, colour.Blue() / 255.0, 1.0};
    set(selection(dialog.GetHandle()), &rgba);
#endif
    return true;
}

} // namespace

// `first` runs on the shown dialog just before the button is looked up, so it can fill in fields
// that the button then accepts.
DialogAnswer DialogAnswer::Press(std::string label, std::function<void(wxDialog&)> first)
{
    DialogAnswer a;
    a.kind_ = Kind::Press;
    a.text_ = shown_text(wxString::FromUTF8(label));
    a.action_ = std::move(first);
    return a;
}

DialogAnswer DialogAnswer::Key(std::string keysym)
{
    DialogAnswer a;
    a.kind_ = Kind::Key;
    a.text_ = std::move(keysym);
    return a;
}

// Answers without showing the dialog: Enter hands `id` back as its result. It must not be
// wxID_NONE, which tells the hook to show the dialog after all.
DialogAnswer DialogAnswer::EndWith(int id)
{
    DialogAnswer a;
    a.kind_ = Kind::EndWith;
    a.id_ = id;
    return a;
}

// `path` has to be spelled as the chooser reports it, because Notify compares the two as exact
// text: "/tmp/a/" never equals "/tmp/a". `id` is what the dialog ends with once they agree.
DialogAnswer DialogAnswer::ChoosePath(std::string path, int id)
{
    DialogAnswer a;
    a.kind_ = Kind::ChoosePath;
    a.text_ = std::move(path);
    a.id_ = id;
    return a;
}

// The action has to bring the dialog to its end; one still open after the limit is reported and
// cancelled by Notify.
DialogAnswer DialogAnswer::Run(std::function<void(wxDialog&)> action)
{
    DialogAnswer a;
    a.kind_ = Kind::Run;
    a.action_ = std::move(action);
    return a;
}

// Settled in Enter without showing the dialog: the colour is stored and the dialog returns
// wxID_OK.
DialogAnswer DialogAnswer::ChooseColour(const wxColour& colour)
{
    DialogAnswer a;
    a.kind_ = Kind::ChooseColour;
    a.colour_ = colour;
    return a;
}

ModalScript::ModalScript(std::chrono::milliseconds limit) : limit_(limit)
{
    // Every living script stays registered as a hook; it is the place on this stack that decides
    // in Enter which one answers.
    scripts().push_back(this);
    Register();
}

ModalScript::~ModalScript()
{
    // The timer stops and the hook goes first, so neither can call into a script that is being
    // taken apart. An answer left over means an expected dialog never came, which fails the test.
    Stop();
    Unregister();
    std::erase(scripts(), this);
    if (!answers_.empty())
        ADD_FAILURE() << answers_.size() << " scripted dialog answer(s) were not used";
}

// Answers are used in the order they were added, one for each dialog; the returned reference
// allows chaining.
ModalScript& ModalScript::Then(DialogAnswer answer)
{
    answers_.push_back(std::move(answer));
    return *this;
}

DialogRecord ModalScript::Last() const
{
    if (seen_.empty()) {
        ADD_FAILURE() << "No dialog was shown";
        return {};
    }
    return seen_.back();
}

// The hook's contract: wxID_NONE lets the dialog be shown, and any other value becomes the result
// of ShowModal without showing it.
int ModalScript::Enter(wxDialog* dialog)
{
    if (scripts().empty() || scripts().back() != this)
        return wxID_NONE;
    // A generic message box enters twice: before and after making its
    // controls. The second time only completes the record.
    for (const Shown& shown : shown_) {
        if (shown.dialog == dialog) {
            // Replacing the whole record loses nothing, since the result of a shown dialog is
            // filled in only by Exit.
            seen_[shown.record] = describe(dialog);
            return wxID_NONE;
        }
    }
    // Recorded before an answer is chosen, so dialogs that are refused below are also among those
    // seen.
    seen_.push_back(describe(dialog));
    if (answers_.empty()) {
        // Cancelled rather than shown: with nobody to answer it, its modal loop would hold up the
        // test.
        ADD_FAILURE() << "Unscripted dialog: " << describe_text(seen_.back());
        seen_.back().result = wxID_CANCEL;
        return wxID_CANCEL;
    }
    // Taken off the queue before it is tried, so an answer that does not fit its dialog is used up
    // and the next dialog gets the next one.
    DialogAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    switch (answer.kind_) {
    case DialogAnswer::Kind::EndWith:
        seen_.back().result = answer.id_;
        return answer.id_;
    case DialogAnswer::Kind::ChooseColour: {
        auto* colours = dynamic_cast<wxColourDialog*>(dialog);
        if (colours == nullptr || !choose_colour(*colours, answer.colour_)) {
            ADD_FAILURE() << "A colour was scripted for a dialog that takes none: "
                          << describe_text(seen_.back());
            seen_.back().result = wxID_CANCEL;
            return wxID_CANCEL;
        }
        seen_.back().result = wxID_OK;
        return wxID_OK;
    }
    case DialogAnswer::Kind::ChoosePath:
        // Refused here, so Notify can count on a file or folder chooser whenever it meets this
        // kind.
        if (dynamic_cast<wxFileDialog*>(dialog) == nullptr && dynamic_cast<wxDirDialog*>(dialog) == nullptr) {
            ADD_FAILURE() << "A path was scripted for a dialog that takes none: "
                          << describe_text(seen_.back());
            seen_.back().result = wxID_CANCEL;
            return wxID_CANCEL;
        }
        break;
    default:
        break;
    }
    // Shown for real: the timer acts once it is on screen.
    shown_.push_back(
        Shown{dialog, seen_.size() - 1, std::move(answer), std::chrono::steady_clock::now(), false});
    // One repeating timer, every 20 ms, serves all the dialogs shown at once; a nested dialog
    // finds it running already.
    if (!IsRunning())
        Start(20);
    return wxID_NONE;
}

void ModalScript::Exit(wxDialog* dialog)
{
    for (auto it = shown_.begin(); it != shown_.end(); ++it) {
        if (it->dialog == dialog) {
            // The record is kept as an index because seen_ may grow, and so move its elements,
            // while nested dialogs are shown.
            seen_[it->record].result = dialog->GetReturnCode();
            shown_.erase(it);
            break;
        }
    }
    // When a nested dialog closes, the timer goes on for the one around it.
    if (shown_.empty())
        Stop();
}

// Each tick moves the innermost dialog one stage on: wait until it is on screen, give the answer,
// then watch that it closes within limit_. A chosen path has one more stage, in which the chooser
// is asked until it holds the path.
void ModalScript::Notify()
{
    if (shown_.empty())
        return;
    Shown& top = shown_.back(); // only the innermost dialog takes input
    wxDialog* dialog = top.dialog;
    const auto now = std::chrono::steady_clock::now();
    // Tested before `acted`, which is still false in this stage; otherwise the path would be set
    // again.
    if (top.waiting_path) {
        wxString now_path;
        if (auto* files = dynamic_cast<wxFileDialog*>(dialog))
            now_path = files->GetPath();
        else if (auto* folders = dynamic_cast<wxDirDialog*>(dialog))
            now_path = folders->GetPath();
        if (now_path.utf8_string() == top.answer.text_) {
            // The flags are written before EndModal, since the end of the dialog leads to Exit,
            // which erases the entry `top` refers to.
            top.waiting_path = false;
            top.acted = true;
            dialog->EndModal(top.answer.id_);
        } else if (now - top.since > limit_) {
            ADD_FAILURE() << "The chooser never held " << top.answer.text_ << " (it holds \""
                          << now_path.utf8_string() << "\")";
            top.waiting_path = false;
            top.acted = true;
            dialog->EndModal(wxID_CANCEL);
        }
        return;
    }
    if (top.acted) {
        if (now - top.since > limit_) {
            ADD_FAILURE() << "The dialog stayed open after its answer: " << describe_text(seen_[top.record]);
            // Puts the next report more than an hour off, so a dialog that is slow to close fails
            // once and not at every tick.
            top.since = now + std::chrono::hours(1);
            dialog->EndModal(wxID_CANCEL);
        }
        return;
    }
    // On screen, mapped and drawn before real input goes to it.
    if (!dialog->IsShownOnScreen() || now - top.since < std::chrono::milliseconds(150))
        return;
    // Set before the answer is given: an action may run an event loop, for instance through a
    // nested dialog, and a tick arriving there must not answer a second time.
    top.acted = true;
    top.since = now;
    const DialogAnswer& answer = top.answer;
    switch (answer.kind_) {
    case DialogAnswer::Kind::Press:
        if (answer.action_)
            answer.action_(*dialog);
        if (wxButton* button = find_button(dialog, answer.text_)) {
            // A failed click leaves the dialog open; the limit above then cancels it.
            if (!ClickWindow(button))
                ADD_FAILURE() << "xdotool could not click [" << answer.text_ << "]";
        } else {
            ADD_FAILURE() << "No button [" << answer.text_ << "] in " << describe_text(seen_[top.record]);
            // Without the button nothing would close the dialog, so it ends now instead of after
            // the limit.
            dialog->EndModal(wxID_CANCEL);
        }
        break;
    case DialogAnswer::Kind::Key:
        if (!PressKeyOver(dialog, answer.text_))
            ADD_FAILURE() << "xdotool could not press " << answer.text_;
        break;
    case DialogAnswer::Kind::ChoosePath:
        // The native chooser takes a path only once it is on screen; the
        // dialog ends when the chooser holds it (see waiting_path below).
        if (auto* files = dynamic_cast<wxFileDialog*>(dialog))
            files->SetPath(wxString::FromUTF8(answer.text_));
        else if (auto* folders = dynamic_cast<wxDirDialog*>(dialog))
            folders->SetPath(wxString::FromUTF8(answer.text_));
        // Hands over to the waiting stage; `since` stays at this moment, so the limit counts from
        // when the path was set.
        top.acted = false;
        top.waiting_path = true;
        break;
    case DialogAnswer::Kind::Run: {
        auto action = answer.action_; // the action may end the dialog and so drop `top`
        action(*dialog);
        break;
    }
    default:
        break;
    }
}

} // namespace VP_UI::testing
