/*
 * Feeds a list box from a vector of folders that it refers to but does not own, so edits made
 * elsewhere are seen at the next call. The selection is kept as a plain row number, not tied to a
 * folder.
 */
#include "discovery/SearchPathListModel.h"

#include "base/Utf8.h"

namespace vadezi
{
SearchPathListModel::SearchPathListModel(std::vector<std::string>& shownPaths) : paths(shownPaths)
{
}

SearchPathListModel::~SearchPathListModel() = default;

int SearchPathListModel::getNumRows()
{
    return static_cast<int>(paths.size());
}

void SearchPathListModel::paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                                           bool selected)
{
    if (row < 0 || static_cast<std::size_t>(row) >= paths.size())
        return;
    if (selected)
        g.fillAll(juce::Colour(selectedFillArgb));
    g.setColour(juce::Colour(textArgb));
    // The inset comes off the width too, so the text ends at the row's right edge; a longer path
    // is cut with an ellipsis.
    g.drawText(utf8::toJuceStringLossy(paths[static_cast<std::size_t>(row)]), textInset, 0,
               width - textInset, height, juce::Justification::centredLeft, true);
}

void SearchPathListModel::selectedRowsChanged(int lastRowSelected)
{
    // The list box can pass -1 when nothing is selected any more, the same value that stands for
    // no selection here.
    selectedRow = lastRowSelected;
}

int SearchPathListModel::takeSelectedRow()
{
    const auto row = selectedRow;
    selectedRow = -1;
    return row;
}
} // namespace vadezi
