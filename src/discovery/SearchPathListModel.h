#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

namespace vadezi
{
// The rows of a search path list: one folder each, and the row the user last selected.
// Message thread.
class SearchPathListModel final : public juce::Component, public juce::ListBoxModel
{
public:
    explicit SearchPathListModel(std::vector<std::string>& paths);
    ~SearchPathListModel() override;

    int getNumRows() override;
    // Rows past the last folder stay blank: the list box paints every visible row.
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height,
                          bool selected) override;
    void selectedRowsChanged(int lastRowSelected) override;

    // -1 when no row is selected.
    int getSelectedRow() const { return selectedRow; }
    // The selected row, forgotten at once so that it is acted on only once.
    int takeSelectedRow();

    static constexpr juce::uint32 selectedFillArgb = 0xFF0000CD;
    static constexpr juce::uint32 textArgb = 0xFFD3D3D3;
    static constexpr int textInset = 4;

private:
    std::vector<std::string>& paths;
    int selectedRow = -1;
};
} // namespace vadezi
