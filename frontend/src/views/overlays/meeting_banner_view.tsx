import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke, listen } from '../../ipc';
import { bannerTimers } from './overlay_rules';

// The offer to record a detected meeting: the label with "Now", Record, Dismiss and Collapse.
export function MeetingBannerView({ label: initial }: { label: string }) {
  const [label, setLabel] = useState(initial);
  const [expanded, setExpanded] = useState(true);
  const timers = useMemo(
    () =>
      bannerTimers({
        expand: (on) => {
          setExpanded(on);
          void invoke('set_meeting_banner_expanded', { expanded: on }).catch(() => {});
        },
        hide: () => void invoke('meeting_banner_hide').catch(() => {}),
      }),
    [],
  );
  useEffect(() => {
    timers.shown();
    const unlisten = listen('meeting:show', (payload) => {
      if (typeof payload?.label === 'string') setLabel(payload.label);
      timers.shown();
    });
    return () => {
      unlisten();
      timers.stop();
    };
  }, [timers]);
  const hide = () => {
    timers.stop();
    void invoke('meeting_banner_hide').catch(() => {});
  };
  const record = () => {
    void invoke('meeting_record_now').catch(() => {});
    hide();
  };
  if (!expanded) {
    return (
      <main class="qo-overlay qo-meeting-banner qo-collapsed" onClick={() => timers.expandAgain()}>
        <span class="qo-meeting-label">{label}</span>
      </main>
    );
  }
  return (
    <main class="qo-overlay qo-meeting-banner">
      <p class="qo-meeting-line">
        <span class="qo-meeting-label" title={label}>
          {label}
        </span>
        <span class="qo-meeting-now">Now</span>
      </p>
      <div class="qo-meeting-actions">
        <button class="qo-primary" onClick={record}>
          Record
        </button>
        <button onClick={hide}>Dismiss</button>
        <button onClick={() => timers.collapse()}>Collapse</button>
      </div>
    </main>
  );
}
