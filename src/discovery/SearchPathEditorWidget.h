#pragma once

#include "discovery/SearchPathListModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vadezi
{
// One format's extra search folders: a list, "+" to add a folder chosen in a folder dialog and
// "-" to remove the selected one. Edits the vector in place. Message thread.
class SearchPathEditorWidget final : public juce::Component, public juce::Button::Listener
{
public:
    // `onChanged` runs after every change to `paths`.
    SearchPathEditorWidget(std::vector<std::string>& paths, std::function<void()> onChanged);
    ~SearchPathEditorWidget() override;

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // What a folder chosen in the dialog does: a folder not yet listed (compared exactly) is
    // appended; one already listed changes nothing.
    void addPath(const std::string& path);

    juce::ListBox& getListBox() { return listBox; }
    juce::TextButton& getAddButton() { return addButton; }
    juce::TextButton& getRemoveButton() { return removeButton; }
    const SearchPathListModel& getModel() const { return model; }

private:
    void chooseFolder();
    void removeSelected();
    void refreshList();

    std::vector<std::string>& paths;
    std::function<void()> onChanged;
    SearchPathListModel model;
    juce::ListBox listBox;
    juce::TextButton addButton{"+"};
    juce::TextButton removeButton{"-"};
    // Present only while the folder dialog is open; last, so that it goes (and its completion
    // with it) before the members that completion uses.
    std::unique_ptr<juce::FileChooser> chooser;
};
} // namespace vadezi
