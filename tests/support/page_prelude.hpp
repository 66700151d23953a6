#pragma once
// The helpers a test's script in a page of the GTK shell starts with (a reload drops whatever a
// script defined): waiting, calling commands as the page does, finding and pressing elements.
#include <string>

#include "support/page_calls.hpp"
#include "support/time_scale.hpp"

namespace quorvane::testing {

// Helpers every step's script starts with (a reload drops whatever a step defined).
inline std::string page_prelude() {
  const double scale = time_scale();
  return std::string(kPageCallHelper) + "const scale = " + std::to_string(scale) + R"(;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, fn, seconds = 30) => {
  const end = Date.now() + seconds * 1000 * scale;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error('gave up waiting for ' + what);
    await sleep(50);
  }
};
const call = async (cmd, args = {}) => {
  const raw = await window.__qoCall(cmd, args, window.__QO_INVOKE_KEY__);
  const reply = typeof raw === 'string' ? JSON.parse(raw) : raw;
  if (!reply.ok) throw new Error(cmd + ': ' + reply.error);
  return reply.value;
};
const byText = (text, selector = 'button', root = document) =>
  [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
const press = async (element, what) => {
  if (!element) throw new Error('no ' + what);
  element.scrollIntoView({ block: 'center' });
  element.click();
  await sleep(150);
};
const box = (selector) => {
  const e = document.querySelector(selector);
  if (!e) return null;
  const r = e.getBoundingClientRect();
  return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
};
// Texts that belong in the log, never on screen.
const rawTexts = () => {
  const text = document.body.innerText;
  return [/sync transport/, /request failed/, /isn't available in this build/, /not built yet/, /Command \S+ not found/,
          /\[object /, /\bundefined\b/, /\bNaN\b/, /panicked/].filter((r) => r.test(text)).map(String);
};
)";
}

}  // namespace quorvane::testing
