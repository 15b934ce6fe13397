#include "desktop/cmd/quenlor/dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace quenlor::desktop::app {

namespace {

// One yes/no question in a dialog. The dialog is touched on the main thread
// only, and is null there once it has closed.
struct Question {
  std::promise<bool> answer;
  GtkWidget* dialog = nullptr;
};

}  // namespace

bool AskOnMain(shell::Shell& sh, const std::string& question, std::chrono::steady_clock::time_point until) {
  auto asked = std::make_shared<Question>();
  auto got = asked->answer.get_future();
  bool posted = sh.RunOnMain([asked, question] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                            question.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), "Quenlor");
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Cancel", GTK_RESPONSE_CANCEL, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
    asked->dialog = dlg;
    g_signal_connect_data(
        dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto& q = **static_cast<std::shared_ptr<Question>*>(data);
          if (!q.dialog) return;
          q.dialog = nullptr;
          q.answer.set_value(response == GTK_RESPONSE_ACCEPT);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new std::shared_ptr<Question>(asked),
        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Question>*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dlg);
  });
  if (!posted) return false;
  if (got.wait_until(until) == std::future_status::ready) return got.get();
  // Nobody waits for the answer any more: the question goes, and an answer
  // given in the meantime is not heard.
  sh.RunOnMain([asked] {
    if (asked->dialog) gtk_dialog_response(GTK_DIALOG(asked->dialog), GTK_RESPONSE_NONE);
  });
  return false;
}

void ShowApproval(shell::Shell& sh, const hosting::PromptText& text, std::function<void(bool)> answer) {
  sh.RunOnMain([text, answer = std::move(answer)] {
    GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                            text.body.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), text.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Deny", GTK_RESPONSE_REJECT, "Allow", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dlg), GTK_RESPONSE_ACCEPT);
    auto* holder = new std::function<void(bool)>(answer);
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* h = static_cast<std::function<void(bool)>*>(data);
                       (*h)(response == GTK_RESPONSE_ACCEPT);
                       delete h;
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     holder);
    gtk_widget_show_all(dlg);
  });
}

}  // namespace quenlor::desktop::app
