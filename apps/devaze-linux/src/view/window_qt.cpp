/*
 * Hosts an element tree inside one QWidget. A rebuild calls the render function, applies
 * animations, lays the tree out and flattens it into a list of hit areas; painting and input then
 * work from that result. Changes only mark the tree dirty, and the paint, press, release, move,
 * wheel, key and drop handlers refresh it before they use it. Raised elements are set aside and
 * handled after the rest, both in painting and in hit testing, so they lie on top. Hit entries
 * point into the current tree and die with the next rebuild, which is why callbacks are copied out
 * before they run.
 */
#include "view/window_qt.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "view/image_qt.h"
#include "view/layout.h"
#include "view/text_qt.h"

namespace nolm::devaze::view {

namespace {

QColor qcolour(const Colour& c) { return QColor::fromRgbF(c.r, c.g, c.b, c.a); }

// Rectangles that do not meet give a zero size, never a negative one: spans 0 to 10 and 20 to 30
// give x 20 and width 0.
Rect intersect(const Rect& a, const Rect& b) {
  float x = std::max(a.x, b.x), y = std::max(a.y, b.y);
  float r = std::min(a.right(), b.right()), bottom = std::min(a.bottom(), b.bottom());
  return {x, y, std::max(0.0f, r - x), std::max(0.0f, bottom - y)};
}

QPainterPath rounded_path(const Rect& r, Corners c) {
  QPainterPath path;
  // No radius may pass half the shorter side, or opposite corners would overlap: a 40 by 10 box
  // with radius 8 gets 5.
  float limit = std::min(r.w, r.h) / 2;
  auto cap = [limit](float v) { return std::clamp(v, 0.0f, limit); };
  float tl = cap(c.top_left), tr = cap(c.top_right), br = cap(c.bottom_right),
        bl = cap(c.bottom_left);
  path.moveTo(r.x + tl, r.y);
  path.lineTo(r.right() - tr, r.y);
  // The outline runs clockwise, while Qt counts arc angles counterclockwise, hence the sweeps of
  // -90. A zero radius skips its arc and leaves a square corner.
  if (tr > 0) path.arcTo(r.right() - 2 * tr, r.y, 2 * tr, 2 * tr, 90, -90);
  path.lineTo(r.right(), r.bottom() - br);
  if (br > 0) path.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  path.lineTo(r.x + bl, r.bottom());
  if (bl > 0) path.arcTo(r.x, r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  path.lineTo(r.x, r.y + tl);
  if (tl > 0) path.arcTo(r.x, r.y, 2 * tl, 2 * tl, 180, -90);
  path.closeSubpath();
  return path;
}

Rect grown(const Rect& r, float by) { return {r.x - by, r.y - by, r.w + 2 * by, r.h + 2 * by}; }

// Radii change by the same amount as the rectangle, so both outlines keep a common corner centre;
// they stop at zero when shrinking.
Corners grown(Corners c, float by) {
  return {std::max(0.0f, c.top_left + by), std::max(0.0f, c.top_right + by),
          std::max(0.0f, c.bottom_right + by), std::max(0.0f, c.bottom_left + by)};
}

// One soft shadow: layers that fade outwards over the blur radius.
void paint_shadow(QPainter& painter, const Rect& bounds, const Corners& radius, const Shadow& s) {
  Rect base{bounds.x + s.dx, bounds.y + s.dy, bounds.w, bounds.h};
  base = grown(base, s.spread);
  int layers = std::max(1, int(std::ceil(s.blur)));
  QColor colour = qcolour(s.colour);
  // Each layer carries an equal share of the alpha, so the stack comes near the full colour only
  // where all layers overlap.
  colour.setAlphaF(colour.alphaF() / float(layers));
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  for (int i = 0; i < layers; ++i) {
    // Outsets run from minus half the blur to just below plus half: a blur of 4 gives -2, -1, 0
    // and 1. A blur of 0 gives one layer at the plain outline.
    float by = s.blur * (float(i) / float(layers) - 0.5f);
    painter.drawPath(rounded_path(grown(base, by), grown(radius, by)));
  }
}

void paint_border(QPainter& painter, const Element& e) {
  const Edges& b = e.style.border;
  if (b.top <= 0 && b.right <= 0 && b.bottom <= 0 && b.left <= 0) return;
  const Rect& r = e.bounds;
  if (b.top == b.right && b.top == b.bottom && b.top == b.left) {
    // One stroke along the rounded outline, inside the bounds.
    QPen pen(qcolour(e.style.border_colour), b.top);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the path moves in by half the width to keep the stroke
    // within the bounds: a border of 2 is drawn 1 inside.
    float half = b.top / 2;
    painter.drawPath(rounded_path(grown(r, -half), grown(e.style.radius, -half)));
    return;
  }
  // Unequal sides are filled as plain bars, which do not follow the corner radius.
  painter.setPen(Qt::NoPen);
  painter.setBrush(qcolour(e.style.border_colour));
  if (b.top > 0) painter.drawRect(QRectF(r.x, r.y, r.w, b.top));
  if (b.bottom > 0) painter.drawRect(QRectF(r.x, r.bottom() - b.bottom, r.w, b.bottom));
  if (b.left > 0) painter.drawRect(QRectF(r.x, r.y, b.left, r.h));
  if (b.right > 0) painter.drawRect(QRectF(r.right() - b.right, r.y, b.right, r.h));
}

// A raised element waiting for the second pass, with the text style it would have inherited, since
// its ancestors are no longer being walked by then. The pointer is into the painted tree.
struct RaisedPaint {
  const Element* element;
  ResolvedText text;
};

void paint_element(QPainter& painter, const Element& e, const ResolvedText& inherited,
                   const std::set<std::string>& hovered,
                   std::vector<RaisedPaint>* raised = nullptr) {
  // With a list given, a raised element is only queued, so the clip and opacity of its ancestors
  // do not reach it. Without a list, as in the second pass, it is painted in place.
  if (e.style.raised && raised) {
    raised->push_back({&e, inherited});
    return;
  }
  Style style = e.style;
  // The hover style changes a copy, so the tree keeps its plain style and a hover change needs a
  // repaint but no new layout.
  if (e.hover && !e.id.empty() && hovered.count(e.id)) e.hover(style);
  ResolvedText text = inherit(inherited, style.text);
  painter.save();
  // Opacity multiplies down the tree: 0.5 inside 0.5 paints at 0.25.
  painter.setOpacity(painter.opacity() * std::clamp(style.opacity, 0.0f, 1.0f));
  const Rect& r = e.bounds;
  if (style.shadow) paint_shadow(painter, r, style.radius, *style.shadow);
  if (style.background && style.background->a > 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolour(*style.background));
    if (style.radius.any()) {
      painter.drawPath(rounded_path(r, style.radius));
    } else {
      painter.drawRect(QRectF(r.x, r.y, r.w, r.h));
    }
  }
  // The clip comes after shadow and background, because the shadow lies outside the bounds and
  // would be cut off. Intersecting keeps the clips of the ancestors in force.
  if (style.overflow != Overflow::Visible) {
    painter.setClipPath(rounded_path(r, style.radius), Qt::IntersectClip);
  }
  Rect content{r.x + style.border.left + style.padding.left,
               r.y + style.border.top + style.padding.top,
               r.w - style.border.horizontal() - style.padding.horizontal(),
               r.h - style.border.vertical() - style.padding.vertical()};
  if (!e.text.empty()) {
    paint_text(painter, e.text, text, content, !style.no_wrap, style.ellipsis, style.line_clamp);
  }
  if (e.image) {
    // The raster is asked for in device pixels and drawn into the logical rectangle: 20 units at a
    // ratio of 1.5 ask for 30 pixels, so the image stays sharp on scaled screens.
    qreal ratio = painter.device()->devicePixelRatioF();
    QSize device(std::max(0, int(std::lround(r.w * ratio))),
                 std::max(0, int(std::lround(r.h * ratio))));
    if (!device.isEmpty()) {
      const QImage& raster = e.image->raster(device);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      painter.drawImage(QRectF(r.x, r.y, r.w, r.h), raster);
    }
  }
  if (e.paint) {
    // The extra save keeps the painter changes of a custom paint function away from the children.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    e.paint(painter, r, text);
    painter.restore();
  }
  for (const Element& child : e.children) paint_element(painter, child, text, hovered, raised);
  painter.restore();
  // Drawn last and after the restore, so children cannot cover the border and the element's own
  // clip does not cut it.
  paint_border(painter, e);
}

std::string key_name(int key, const QString& text) {
  switch (key) {
    case Qt::Key_Backspace:
      return "backspace";
    case Qt::Key_Delete:
      return "delete";
    case Qt::Key_Left:
      return "left";
    case Qt::Key_Right:
      return "right";
    case Qt::Key_Up:
      return "up";
    case Qt::Key_Down:
      return "down";
    case Qt::Key_Home:
      return "home";
    case Qt::Key_End:
      return "end";
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "enter";
    case Qt::Key_Escape:
      return "escape";
    case Qt::Key_Tab:
      return "tab";
    case Qt::Key_Space:
      return "space";
    default:
      break;
  }
  // Letters and digits go by key code, because with Ctrl held the event's text is a control
  // character or empty.
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return std::string(1, char('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return std::string(1, char('0' + (key - Qt::Key_0)));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return "f" + std::to_string(key - Qt::Key_F1 + 1);
  // Other keys are named by what they type, in lower case; a key that types nothing gives an empty
  // name.
  return text.toLower().toStdString();
}

}  // namespace

// Modifiers always come in the order ctrl, alt, shift, super, so bindings must be spelled the same
// way: Ctrl+Shift+K gives "ctrl-shift-k".
std::string key_string(const QKeyEvent& event) {
  std::string keys;
  Qt::KeyboardModifiers mods = event.modifiers();
  if (mods & Qt::ControlModifier) keys += "ctrl-";
  if (mods & Qt::AltModifier) keys += "alt-";
  if (mods & Qt::ShiftModifier) keys += "shift-";
  if (mods & Qt::MetaModifier) keys += "super-";
  return keys + key_name(event.key(), event.text());
}

void paint_tree(QPainter& painter, const Element& root, const std::set<std::string>& hovered) {
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::TextAntialiasing);
  std::vector<RaisedPaint> raised;
  paint_element(painter, root, ResolvedText{}, hovered, &raised);
  // In tree order; one raised inside another is painted with it.
  for (const RaisedPaint& r : raised) paint_element(painter, *r.element, r.text, hovered);
}

float ViewContext::scale() const { return window.scale(); }
bool ViewContext::is_focused(const std::shared_ptr<FocusHandle>& handle) const {
  return window.is_focused(handle);
}
bool ViewContext::is_hovered(const std::string& id) const {
  return window.hovered_ids().count(id) > 0;
}

ViewWindow::ViewWindow(Render render, QWidget* parent)
    : QWidget(parent), render_(std::move(render)) {
  // Without tracking, Qt sends moves only while a button is held, and hover would not follow the
  // pointer.
  setMouseTracking(true);
  setAcceptDrops(true);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled);
  frame_timer_ = new QTimer(this);
  // About 60 frames a second; rebuild starts and stops the timer as animations need it.
  frame_timer_->setInterval(16);
  connect(frame_timer_, &QTimer::timeout, this, [this] { notify(); });
}

ViewWindow::~ViewWindow() = default;

float ViewWindow::scale() const { return float(devicePixelRatioF()); }

// Repeated calls before the next paint cost one rebuild, since this only sets a flag and Qt merges
// the update requests.
void ViewWindow::notify() {
  dirty_ = true;
  update();
}

// Runs the function from the event loop after the current handler has returned; it is dropped if
// the window is destroyed first.
void ViewWindow::defer(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

void ViewWindow::refresh() {
  if (dirty_) rebuild();
}

// References and pointers into the tree hold only until the next rebuild replaces it.
const Element& ViewWindow::tree() {
  refresh();
  return tree_;
}

const Element* ViewWindow::find(std::string_view id) { return find_element(tree(), id); }

bool ViewWindow::frame_timer_running() const { return frame_timer_->isActive(); }

void ViewWindow::focus(const std::shared_ptr<FocusHandle>& handle) {
  // The window holds the handle weakly, so a handle that has died counts as no focus.
  bool moved = focused_.lock() != handle;
  focused_ = handle;
  // The focus moves inside this one widget, so Qt never ends the input
  // method's composition itself: the input that held it ends it, and no
  // input takes the input method's text until the next paint names one.
  if (moved && input_client_) {
    input_client_->focus_left();
    input_client_ = nullptr;
  }
  notify();
}

bool ViewWindow::is_focused(const std::shared_ptr<FocusHandle>& handle) const {
  // The null test matters: with nothing focused, lock() is null too and would equal a null handle.
  return handle && focused_.lock() == handle;
}

void ViewWindow::apply_animations(Element& e, std::chrono::steady_clock::time_point now,
                                  bool& repeating) {
  if (e.animation && e.animation->apply && !e.id.empty()) {
    // The start time is kept by id outside the tree, so an animation goes on across rebuilds; an
    // element without an id is not animated.
    auto start = animation_start_.try_emplace(e.id, now).first->second;
    float elapsed = std::chrono::duration<float>(now - start).count();
    float duration = std::max(1e-3f, e.animation->duration);
    // With a duration of 2 and 5 seconds gone, a repeating animation is at 0.5 and a single one
    // stays at 1.
    float t = e.animation->repeat ? std::fmod(elapsed / duration, 1.0f)
                                  : std::min(1.0f, elapsed / duration);
    // Also set for a single run that has not ended, since it needs further frames as well. The
    // frame that reaches 1 is still applied.
    if (e.animation->repeat || t < 1) repeating = true;
    e.animation->apply(e, t);
  }
  for (Element& child : e.children) apply_animations(child, now, repeating);
}

void ViewWindow::rebuild() {
  // Cleared before rendering, so a notify during the render or from a layout handler leads to
  // another rebuild instead of being lost.
  dirty_ = false;
  ViewContext context{*this};
  frame_requested_ = false;
  tree_ = render_(context);
  // Frames go on if the render asked for one or an animation is still running; otherwise the timer
  // stops and the window rests until the next change.
  bool animating = frame_requested_;
  apply_animations(tree_, std::chrono::steady_clock::now(), animating);
  if (animating && !frame_timer_->isActive()) frame_timer_->start();
  if (!animating && frame_timer_->isActive()) frame_timer_->stop();
  QtTextMeasurer measurer;
  // These entries point into tree_, which stays in place until the handlers below have their
  // rectangles.
  std::vector<std::pair<const Element*, std::vector<Rect>>> laid_out;
  LayoutHooks hooks;
  hooks.scroll_of = [this](const std::string& id) {
    auto found = scroll_.find(id);
    return found == scroll_.end() ? 0.0f : found->second;
  };
  hooks.children_laid_out = [&](const Element& e, std::vector<Rect> rects) {
    laid_out.emplace_back(&e, std::move(rects));
  };
  view::layout(tree_, {float(width()), float(height())}, measurer, hooks);
  hits_.clear();
  raised_.clear();
  const Rect window_rect{0, 0, float(width()), float(height())};
  collect_hits(tree_, window_rect);
  // Walked by index because a raised element inside another is appended during the loop. Each
  // starts from the whole window, free of its ancestors' clips.
  for (size_t i = 0; i < raised_.size(); ++i) collect_hits(*raised_[i], window_rect, true);
  // After layout, outside of it: a handler may change the model.
  for (auto& [e, rects] : laid_out) {
    if (!rects.empty()) e->on_children_laid_out(rects);
  }
  // Elements may have moved under a resting pointer, so hover is worked out again without waiting
  // for a move.
  if (pointer_inside_) update_hover(pointer_x_, pointer_y_);
}

// Appends parents before children and earlier siblings before later ones, which is paint order, so
// reading the list backwards meets the topmost element first. The flag lets a queued raised
// element through instead of queuing it again.
void ViewWindow::collect_hits(Element& e, Rect clip, bool raised_root) {
  if (e.style.raised && !raised_root) {
    raised_.push_back(&e);
    return;
  }
  Rect area = intersect(e.bounds, clip);
  hits_.push_back({&e, area});
  // An element that does not show overflow also limits where its descendants can be hit, so parts
  // scrolled out of view take no input.
  Rect inner = e.style.overflow == Overflow::Visible ? clip : area;
  for (Element& child : e.children) collect_hits(child, inner);
}

std::vector<Element*> ViewWindow::under(float x, float y) {
  std::vector<Element*> found;
  for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
    if (!it->area.contains(x, y)) continue;
    found.push_back(it->element);
    // The occluding element is still found, but nothing beneath it is, its own ancestors included.
    if (it->element->style.occlude) break;
  }
  return found;
}

void ViewWindow::update_hover(float x, float y) {
  std::set<std::string> now;
  // With the pointer outside, nothing is hit whatever the coordinates, and every hovered id is
  // released.
  std::vector<Element*> hit = pointer_inside_ ? under(x, y) : std::vector<Element*>{};
  for (Element* e : hit) {
    if (!e->id.empty()) now.insert(e->id);
  }
  if (now == hovered_) return;
  std::set<std::string> before = std::move(hovered_);
  hovered_ = now;
  bool restyle = false;
  // Handlers are copied and run after the loop, since one that causes a rebuild would replace the
  // list being walked.
  std::vector<std::pair<std::function<void(bool)>, bool>> changes;
  for (const Hit& h : hits_) {
    const Element& e = *h.element;
    if (e.id.empty()) continue;
    bool was = before.count(e.id) > 0, is = now.count(e.id) > 0;
    if (was == is) continue;
    if (e.hover) restyle = true;
    if (e.on_hover) changes.emplace_back(e.on_hover, is);
  }
  for (auto& [fn, is] : changes) fn(is);
  // A repaint is enough here, because hover styles are applied while painting.
  if (restyle) update();
}

void ViewWindow::paintEvent(QPaintEvent*) {
  refresh();
  // Each frame's paint names the input that takes the input method's text
  // anew; until the next paint the last one painted keeps it.
  input_client_ = nullptr;
  QPainter painter(this);
  paint_tree(painter, tree_, hovered_);
}

void ViewWindow::resizeEvent(QResizeEvent*) { notify(); }

void ViewWindow::dispatch_press(float x, float y, int button, Qt::KeyboardModifiers mods) {
  refresh();
  PointerEvent event{x, y, button, bool(mods & Qt::ControlModifier),
                     bool(mods & Qt::ShiftModifier)};
  // Capture phase first: presses outside an open menu close it before any
  // element under the pointer sees the press.
  std::vector<std::function<void(PointerEvent&)>> outside;
  for (const Hit& h : hits_) {
    // This goes by the full bounds, not the clipped area, so a press on a covered or clipped part
    // still counts as inside.
    if (h.element->bounds.contains(x, y)) continue;
    for (auto& fn : h.element->on_press_outside) outside.push_back(fn);
  }
  for (auto& fn : outside) {
    // Each handler gets its own copy, so setting stop in one holds back neither the others nor the
    // presses below.
    PointerEvent copy = event;
    fn(copy);
  }
  std::vector<std::function<void(PointerEvent&)>> presses;
  for (Element* e : under(x, y)) {
    for (auto& press : e->on_press) {
      if (press.button == button) presses.push_back(press.fn);
    }
    // Handlers are collected before any runs, so a handler that rebuilds
    // the tree cannot pull the others from under the dispatch.
  }
  for (auto& fn : presses) {
    // Presses share one event and run from the topmost element down, so stop keeps the press from
    // the elements underneath.
    fn(event);
    if (event.stop) break;
  }
}

namespace {
// These numbers are matched against the button of each press handler; other buttons give 0, which
// move events also carry.
int button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return 1;
    case Qt::RightButton:
      return 2;
    case Qt::MiddleButton:
      return 3;
    default:
      return 0;
  }
}
}  // namespace

void ViewWindow::mousePressEvent(QMouseEvent* e) {
  QPointF p = e->position();
  pointer_inside_ = true;
  pointer_x_ = float(p.x()), pointer_y_ = float(p.y());
  dispatch_press(pointer_x_, pointer_y_, button_of(e->button()), e->modifiers());
}

void ViewWindow::mouseReleaseEvent(QMouseEvent* e) {
  refresh();
  QPointF p = e->position();
  PointerEvent event{float(p.x()), float(p.y()), button_of(e->button()),
                     bool(e->modifiers() & Qt::ControlModifier),
                     bool(e->modifiers() & Qt::ShiftModifier)};
  std::vector<Element*> hit = under(event.x, event.y);
  std::vector<std::function<void(PointerEvent&)>> calls;
  for (const Hit& h : hits_) {
    Element* el = h.element;
    // Inside means reachable by the pointer, so an element hidden under an occluding one gets the
    // outside call even when the point is within its bounds.
    bool inside = std::find(hit.begin(), hit.end(), el) != hit.end();
    if (inside && el->on_release) calls.push_back(el->on_release);
    if (!inside && el->on_release_outside) calls.push_back(el->on_release_outside);
  }
  for (auto& fn : calls) {
    PointerEvent copy = event;
    fn(copy);
  }
}

void ViewWindow::mouseMoveEvent(QMouseEvent* e) {
  refresh();
  QPointF p = e->position();
  pointer_inside_ = true;
  pointer_x_ = float(p.x()), pointer_y_ = float(p.y());
  update_hover(pointer_x_, pointer_y_);
  PointerEvent event{pointer_x_, pointer_y_, 0, bool(e->modifiers() & Qt::ControlModifier),
                     bool(e->modifiers() & Qt::ShiftModifier)};
  std::vector<std::function<void(PointerEvent&)>> calls;
  // Looked up after the hover handlers have run, since one of them may have rebuilt the tree.
  for (Element* el : under(pointer_x_, pointer_y_)) {
    if (el->on_move) calls.push_back(el->on_move);
  }
  for (auto& fn : calls) fn(event);
}

void ViewWindow::leaveEvent(QEvent*) {
  // Must come before update_hover, which reads the flag; the coordinates passed are then unused.
  pointer_inside_ = false;
  update_hover(-1, -1);
}

void ViewWindow::wheelEvent(QWheelEvent* e) {
  refresh();
  QPointF p = e->position();
  for (Element* el : under(float(p.x()), float(p.y()))) {
    // The topmost scrolling element that can keep a position takes the wheel, even when it is
    // already at its end, so an outer one does not move.
    if (el->style.overflow != Overflow::Scroll || (el->id.empty() && !el->scroll)) continue;
    // One wheel notch is 120 and scrolls by 40; turning towards the user is negative and increases
    // the offset.
    float step = -float(e->angleDelta().y()) / 120.0f * 40.0f;
    float inner = el->bounds.h - el->style.padding.vertical() - el->style.border.vertical();
    // Content of 500 in an inner height of 300 allows at most 200, so an offset of 180 plus 40
    // stops at 200. Content that fits does not scroll.
    float most = std::max(0.0f, el->content_height - inner);
    // The model's own scroll state wins; otherwise the position is kept by id, where the hook in
    // rebuild finds it for the next layout.
    float& offset = el->scroll ? el->scroll->offset : scroll_[el->id];
    offset = std::clamp(offset + step, 0.0f, most);
    notify();
    e->accept();
    return;
  }
  e->ignore();
}

std::vector<Element*> ViewWindow::focus_path() {
  std::vector<Element*> path;
  auto focused = focused_.lock();
  if (!focused) return path;
  // Searches depth first and adds elements while returning, which gives the order from focus to
  // root. The path stays empty when the focused handle is not in the tree.
  std::function<bool(Element&)> walk = [&](Element& e) {
    if (e.focus == focused) {
      path.push_back(&e);
      return true;
    }
    for (Element& child : e.children) {
      if (walk(child)) {
        path.push_back(&e);
        return true;
      }
    }
    return false;
  };
  walk(tree_);
  return path;  // the focused element first, the root last
}

void ViewWindow::keyPressEvent(QKeyEvent* e) {
  // A modifier alone is no stroke; it comes with the key it modifies.
  switch (e->key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
      e->ignore();
      return;
    default:
      break;
  }
  refresh();
  KeyEvent event{key_string(*e), e->text().toStdString()};
  std::vector<std::function<void(KeyEvent&)>> calls;
  std::vector<Element*> path = focus_path();
  // With no focus in the tree, the root alone hears the key, so window-wide shortcuts still work.
  if (path.empty()) path.push_back(&tree_);
  for (Element* el : path) {
    if (el->on_key) calls.push_back(el->on_key);
  }
  for (auto& fn : calls) {
    fn(event);
    if (event.handled) break;
  }
  // A key that no handler took is left unaccepted, so Qt passes it on to the parent widget.
  e->setAccepted(event.handled);
}

void ViewWindow::inputMethodEvent(QInputMethodEvent* e) {
  refresh();
  // Composition goes straight to the input named by the last paint, not along the focus path.
  if (input_client_) {
    input_client_->input_method_event(e);
    e->accept();
    return;
  }
  e->ignore();
}

QVariant ViewWindow::inputMethodQuery(Qt::InputMethodQuery query) const {
  if (input_client_) return input_client_->input_method_query(query);
  return QWidget::inputMethodQuery(query);
}

void ViewWindow::dragEnterEvent(QDragEnterEvent* e) {
  // Any drag with URLs is accepted across the whole window; which element takes it is decided at
  // the drop.
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ViewWindow::dragMoveEvent(QDragMoveEvent* e) {
  if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void ViewWindow::dropEvent(QDropEvent* e) {
  refresh();
  std::vector<std::string> paths;
  for (const QUrl& url : e->mimeData()->urls()) {
    // Remote URLs are left out, so a handler can receive an empty list.
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  QPointF p = e->position();
  for (Element* el : under(float(p.x()), float(p.y()))) {
    if (!el->on_drop) continue;
    // The handler is copied first, since running it may rebuild the tree and destroy the element
    // that owns it. Only the topmost element with a drop handler is served.
    auto fn = el->on_drop;
    fn(paths);
    e->acceptProposedAction();
    return;
  }
}

}  // namespace nolm::devaze::view
