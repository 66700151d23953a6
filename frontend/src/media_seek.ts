// A media element that has played to its end gets stuck when it is then sought in the
// desktop web view: it stays "seeking" for ever. Reloading the element first (which keeps its
// source, muting and volume) and seeking once its metadata is back works every time, so every
// media element of the page is watched for that case. Play after the end is such a seek (the
// element seeks to the start itself): the reload cancels that play, so it is started again once
// the time is back. Media events do not bubble, so the listeners are on the capture phase of
// the document.

export function installSeekAfterEndFix(root: Document): () => void {
  const ended = new WeakSet<HTMLMediaElement>();
  const media = (event: Event) => (event.target instanceof HTMLMediaElement ? event.target : null);
  const onEnded = (event: Event) => {
    const element = media(event);
    if (element) ended.add(element);
  };
  const onPlay = (event: Event) => {
    const element = media(event);
    if (element) ended.delete(element);
  };
  const onSeeking = (event: Event) => {
    const element = media(event);
    if (!element || !ended.has(element)) return;
    ended.delete(element);
    const target = element.currentTime;
    const rate = element.playbackRate;
    const playing = !element.paused;
    element.load();
    element.addEventListener(
      'loadedmetadata',
      () => {
        element.playbackRate = rate;
        element.currentTime = target;
        if (playing) void element.play().catch(() => {});
      },
      { once: true },
    );
  };
  root.addEventListener('ended', onEnded, true);
  root.addEventListener('play', onPlay, true);
  root.addEventListener('seeking', onSeeking, true);
  return () => {
    root.removeEventListener('ended', onEnded, true);
    root.removeEventListener('play', onPlay, true);
    root.removeEventListener('seeking', onSeeking, true);
  };
}
