#pragma once
// A script for a page in the GTK shell: defines window.__qoCall(cmd, args, key), a command called
// as the page's own ipc calls it. The message's reply carries only an answer the shell had at
// once; any other comes later as window.__qoReply(id, answer), which is passed on to the page's
// own handler for ids not ours.
namespace quorvane::testing {

inline constexpr const char* kPageCallHelper = R"(
  if (!window.__qoCall) {
    let count = 0;
    const waiting = new Map();
    let page = window.__qoReply;
    const ours = (id, reply) => {
      const resolve = waiting.get(id);
      if (!resolve) return page && page(id, reply);
      waiting.delete(id);
      resolve(reply);
    };
    // A page still loading sets its own handler after this one: it goes behind ours instead of
    // taking the test's replies.
    Object.defineProperty(window, '__qoReply', { configurable: true, get: () => ours, set: (f) => { page = f; } });
    window.__qoCall = async (cmd, args, key) => {
      const id = 'test-' + (++count);
      const later = new Promise(resolve => waiting.set(id, resolve));
      const now = await window.webkit.messageHandlers.qoInvoke.postMessage({cmd, args, key, id});
      if (now !== null && now !== undefined) { waiting.delete(id); return now; }
      return await later;
    };
  }
)";

}  // namespace quorvane::testing
