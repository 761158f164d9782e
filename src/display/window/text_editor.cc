#include "display/window/text_editor.h"

#include <imgui_internal.h>

#include <cstring>

#include "display/window/widget_text.h"

namespace display {

namespace {

int GrowWidgetText(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* text = static_cast<std::string*>(data->UserData);
    text->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

// The toolkit works on the editor's widget text; `text` is rewritten only on a frame where the
// toolkit reports an edit, so a focus, a copy or a value the toolkit cannot hold whole (a NUL
// byte) leaves it as it is. The toolkit shortens a text in place without telling the string, so
// the string's length is taken from its terminating NUL after every call (else the tail becomes
// NUL bytes in the value).
void ExactInputText(const Ui& ui, const char* id, const char* hint, TextEditor& editor,
                    ImGuiInputTextFlags flags) {
  if (!editor.widget_made || editor.widget_from != editor.text) {
    editor.widget = EditableText(editor.text);
    editor.widget_from = editor.text;
    editor.widget_made = true;
  }
  ui.fonts->Need(ImGui::GetFont(), editor.widget);
  if (hint != nullptr) ui.fonts->Need(ImGui::GetFont(), hint);
  // The spare capacity becomes NUL bytes the toolkit may write into.
  editor.widget.resize(editor.widget.capacity());
  const bool edited = ImGui::InputTextEx(id, hint, editor.widget.data(),
                                         static_cast<int>(editor.widget.size() + 1), ImVec2(0, 0),
                                         flags | ImGuiInputTextFlags_CallbackResize,
                                         GrowWidgetText, &editor.widget);
  editor.widget.resize(std::strlen(editor.widget.c_str()));
  if (edited && (flags & ImGuiInputTextFlags_ReadOnly) == 0) {
    editor.text = editor.widget;
    editor.widget_from = editor.text;
  }
}

}  // namespace display
