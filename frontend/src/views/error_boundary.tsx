// A view that fails while rendering is replaced by a panel that says so.
import { Component, type ComponentChildren } from 'preact';
import { errorText } from '../errors';

interface Props {
  label: string; // "The app", or "This clip" for the clip page
  actionLabel: string;
  onAction: () => void;
  children: ComponentChildren;
}

export class ErrorBoundary extends Component<Props, { error: unknown }> {
  state = { error: null as unknown };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  render() {
    const { error } = this.state;
    if (error === null) return this.props.children;
    return (
      <section class="qo-error-panel" role="alert">
        <h2>{this.props.label} hit an error</h2>
        <p class="qo-error-message">{errorText(error)}</p>
        <button
          type="button"
          class="qo-button qo-button-primary"
          onClick={() => {
            this.setState({ error: null });
            this.props.onAction();
          }}
        >
          {this.props.actionLabel}
        </button>
      </section>
    );
  }
}
