// A stand-in for the browser extension: it speaks the two routes the real one does, from a
// chrome-extension origin, and runs the steps it is given in order.
//
//   node fake_extension.mjs '{"port": 4320, "steps": [...]}'
//
// Steps: {"poll": {}} or {"poll": {"gen": N}} reads /ext/state (the first poll's token is used by
// the posts); {"post": {"wallMs": W, "count": N, "kind": "network", "level": "error"}} posts N
// events stamped W; {"post": {..., "token": "..."}} presents another token. Prints one JSON line:
// the replies as {"status", "body"}, in step order.
const plan = JSON.parse(process.argv[2]);
const origin = 'chrome-extension://fakeextensionid';
const base = `http://127.0.0.1:${plan.port}`;
let token = null;
const replies = [];

for (const step of plan.steps) {
  if (step.poll) {
    const query = step.poll.gen === undefined ? '' : `?gen=${step.poll.gen}`;
    const response = await fetch(`${base}/ext/state${query}`, { headers: { Origin: origin } });
    const body = await response.json();
    if (body.devtools && token === null) token = body.devtools.sessionToken;
    replies.push({ status: response.status, body });
  } else if (step.post) {
    const { wallMs, count, kind, level } = step.post;
    const events = [];
    for (let i = 0; i < count; i += 1) {
      const event = { wallMs, kind, seq: i };
      if (level) event.level = level;
      if (kind === 'network') {
        event.url = `https://api.example/items/${i}?access_token=secret${i}`;
        event.status = 200;
        event.requestHeaders = { Authorization: 'Bearer secret' };
      }
      events.push(event);
    }
    const response = await fetch(`${base}/devtools/events`, {
      method: 'POST',
      headers: { Origin: origin, 'Content-Type': 'application/json' },
      body: JSON.stringify({ sessionToken: step.post.token ?? token ?? '', events }),
    });
    replies.push({ status: response.status, body: await response.json() });
  }
}
console.log(JSON.stringify(replies));
