#pragma once
// A window of the view kit: renders its tree from the model on every
// change, lays it out, paints it with QPainter and dispatches pointer, key,
// drop and input-method events to the elements' handlers against the same
// rectangles. Hover, scroll and animation state follow element ids; one
// frame timer runs while a repeating animation is shown.

#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "view/element.h"

class QTimer;

namespace nolm::devaze::view {

class ViewWindow;

// What a render may ask of its window.
struct ViewContext {
  ViewWindow& window;
  float scale() const;
  bool is_focused(const std::shared_ptr<FocusHandle>& handle) const;
  bool is_hovered(const std::string& id) const;
};

// An input-method client: the focused text input answers these.
class InputMethodClient {
 public:
  virtual ~InputMethodClient() = default;
  virtual void input_method_event(class QInputMethodEvent* event) = 0;
  virtual QVariant input_method_query(Qt::InputMethodQuery query) const = 0;
  // The focus moved off the input: the input method's composition ends.
  virtual void focus_left() = 0;
};

class ViewWindow : public QWidget {
 public:
  using Render = std::function<Element(ViewContext&)>;
  explicit ViewWindow(Render render, QWidget* parent = nullptr);
  ~ViewWindow() override;

  // The model changed: render again before the next paint or event.
  void notify();
  // Runs after the current event has been handled, never inside it.
  void defer(std::function<void()> fn);
  // Renders and lays out now when something changed.
  void refresh();

  const Element& tree();
  const Element* find(std::string_view id);
  float scale() const;

  void focus(const std::shared_ptr<FocusHandle>& handle);
  bool is_focused(const std::shared_ptr<FocusHandle>& handle) const;
  const std::set<std::string>& hovered_ids() const { return hovered_; }
  bool frame_timer_running() const;
  // Asked by a render: render again on the next frame.
  void request_animation_frame() { frame_requested_ = true; }
  // The text input that takes the input method while focused and painted.
  void set_input_client(InputMethodClient* client) { input_client_ = client; }
  InputMethodClient* input_client() const { return input_client_; }
  // Answered from the focused input's painted fields.
  QVariant inputMethodQuery(Qt::InputMethodQuery) const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void leaveEvent(QEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void inputMethodEvent(QInputMethodEvent*) override;
  void dragEnterEvent(QDragEnterEvent*) override;
  void dragMoveEvent(QDragMoveEvent*) override;
  void dropEvent(QDropEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }

 private:
  struct Hit {
    Element* element;
    Rect area;  // bounds within every enclosing clip
  };
  void rebuild();
  void collect_hits(Element& e, Rect clip, bool raised_root = false);
  void apply_animations(Element& e, std::chrono::steady_clock::time_point now, bool& repeating);
  std::vector<Element*> under(float x, float y);
  void update_hover(float x, float y);
  void dispatch_press(float x, float y, int button, Qt::KeyboardModifiers mods);
  std::vector<Element*> focus_path();

  Render render_;
  Element tree_;
  bool dirty_ = true;
  bool frame_requested_ = false;
  std::vector<Hit> hits_;         // in paint order
  std::vector<Element*> raised_;  // hit after the rest, in tree order
  std::set<std::string> hovered_;
  std::map<std::string, float> scroll_;
  std::map<std::string, std::chrono::steady_clock::time_point> animation_start_;
  std::weak_ptr<FocusHandle> focused_;
  QTimer* frame_timer_ = nullptr;
  InputMethodClient* input_client_ = nullptr;
  float pointer_x_ = -1, pointer_y_ = -1;
  bool pointer_inside_ = false;
};

// The key string of a key event: modifiers "ctrl-", "alt-", "shift-" in that
// order, then the key's name ("left", "backspace", "a", …).
std::string key_string(const class QKeyEvent& event);

// Paints a laid-out tree (the hovered ids take their hover styles).
void paint_tree(QPainter& painter, const Element& root, const std::set<std::string>& hovered);

}  // namespace nolm::devaze::view
