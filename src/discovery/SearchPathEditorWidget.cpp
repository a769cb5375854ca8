#include "discovery/SearchPathEditorWidget.h"

#include <algorithm>
#include <utility>

namespace vadezi
{
SearchPathEditorWidget::SearchPathEditorWidget(std::vector<std::string>& editedPaths,
                                               std::function<void()> changed)
    : paths(editedPaths), onChanged(std::move(changed)), model(editedPaths), listBox({}, &model)
{
    addAndMakeVisible(listBox);
    addAndMakeVisible(addButton);
    addAndMakeVisible(removeButton);
    addButton.addListener(this);
    removeButton.addListener(this);
}

SearchPathEditorWidget::~SearchPathEditorWidget()
{
    addButton.removeListener(this);
    removeButton.removeListener(this);
}

void SearchPathEditorWidget::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();
    listBox.setBounds(10, 10, width - 20, height - 50);
    addButton.setBounds(width - 65, height - 35, 25, 25);
    removeButton.setBounds(width - 35, height - 35, 25, 25);
}

void SearchPathEditorWidget::buttonClicked(juce::Button* button)
{
    if (button == &addButton)
        chooseFolder();
    else if (button == &removeButton)
        removeSelected();
}

void SearchPathEditorWidget::chooseFolder()
{
    if (chooser != nullptr)
        return;
    // JUCE's own dialog rather than zenity or kdialog: the same on every desktop.
    chooser = std::make_unique<juce::FileChooser>("Select search path", juce::File(), "", false);
    chooser->launchAsync(juce::FileBrowserComponent::openMode |
                             juce::FileBrowserComponent::canSelectDirectories,
                         [this](const juce::FileChooser& finished) {
                             const auto results = finished.getResults();
                             // Deleting the chooser here is safe: JUCE has let go of the
                             // dialog before it calls back and touches nothing after.
                             chooser.reset();
                             if (!results.isEmpty())
                                 addPath(results.getFirst().getFullPathName().toStdString());
                         });
}

void SearchPathEditorWidget::addPath(const std::string& path)
{
    if (std::find(paths.begin(), paths.end(), path) != paths.end())
        return;
    paths.push_back(path);
    refreshList();
    onChanged();
}

void SearchPathEditorWidget::removeSelected()
{
    const auto row = model.takeSelectedRow();
    listBox.deselectAllRows();
    if (row < 0 || static_cast<std::size_t>(row) >= paths.size())
        return;
    paths.erase(paths.begin() + row);
    refreshList();
    onChanged();
}

void SearchPathEditorWidget::refreshList()
{
    listBox.updateContent();
    // Rows keep their numbers when the folders under them change, and the list box repaints
    // only rows whose number or selection changed.
    listBox.repaint();
}
} // namespace vadezi
