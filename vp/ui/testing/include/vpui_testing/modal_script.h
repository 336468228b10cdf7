// The modal-dialog hook of the GUI tests: every dialog shown modally while a
// script lives is recorded (class, title, text, buttons) and answered by the
// next answer of the script. A dialog with no answer left fails the test
// and is cancelled; answers left over when the script ends fail it too.
#pragma once

#include <wx/colour.h>
#include <wx/modalhook.h>
#include <wx/timer.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class wxDialog;

namespace VP_UI::testing {

// What a user sees of a dialog when it opens. Labels and texts are as shown:
// mnemonic markers are dropped.
struct DialogRecord {
    std::string class_name; // the dialog's wx class: "wxGenericMessageDialog", "wxDialog", ...
    std::string title;
    std::string text;                 // a message box's message; else its static texts, one a line
    std::vector<std::string> buttons; // in window order
    long style = 0;                   // a message box's style bits (buttons, icon)
    int result = 0;                   // the id that ended it
};

class DialogAnswer {
  public:
    // Shows the dialog and clicks its button with this label (with or
    // without the "&" mnemonic marker); `first`, when given, runs once the
    // dialog is on screen, before the click (what holds while it waits).
    static DialogAnswer Press(std::string label, std::function<void(wxDialog&)> first = {});
    // Shows the dialog and presses a key over it ("Escape", "Return").
    static DialogAnswer Key(std::string keysym);
    // Ends the dialog with `id` without showing it.
    static DialogAnswer EndWith(int id);
    // A file or folder dialog: shown, given `path`, and ended with `id` once
    // the chooser holds it.
    static DialogAnswer ChoosePath(std::string path, int id = 5100 /* wxID_OK */);
    // Shows the dialog and runs `action` once it is on screen; the action
    // (or what it triggers) must end the dialog.
    static DialogAnswer Run(std::function<void(wxDialog&)> action);
    // A colour dialog: given `colour` as the user's choice and ended with
    // OK, without showing it (the toolkit's chooser is no wx window).
    static DialogAnswer ChooseColour(const wxColour& colour);

  private:
    enum class Kind { Press, Key, EndWith, ChoosePath, Run, ChooseColour };
    Kind kind_ = Kind::EndWith;
    std::string text_;
    int id_ = 0;
    std::function<void(wxDialog&)> action_;
    wxColour colour_;
    friend class ModalScript;
};

class ModalScript : public wxModalDialogHook, private wxTimer {
  public:
    // A shown dialog that is still open this long after its answer's action
    // fails the test and is cancelled.
    explicit ModalScript(std::chrono::milliseconds limit = std::chrono::seconds(15));
    ~ModalScript() override;
    ModalScript(const ModalScript&) = delete;
    ModalScript& operator=(const ModalScript&) = delete;

    // Queues the answer to the next dialog.
    ModalScript& Then(DialogAnswer answer);
    // Every dialog seen so far, in the order they opened.
    const std::vector<DialogRecord>& Dialogs() const { return seen_; }
    // The last dialog seen; fails the test when there was none.
    DialogRecord Last() const;
    std::size_t AnswersLeft() const { return answers_.size(); }

  private:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;
    void Notify() override;

    struct Shown {
        wxDialog* dialog = nullptr;
        std::size_t record = 0;
        DialogAnswer answer;
        std::chrono::steady_clock::time_point since;
        bool acted = false;
        bool waiting_path = false; // a chooser given its path, not yet holding it
    };

    std::chrono::milliseconds limit_;
    std::deque<DialogAnswer> answers_;
    std::vector<DialogRecord> seen_;
    std::vector<Shown> shown_; // nested modal dialogs, innermost last
};

} // namespace VP_UI::testing
