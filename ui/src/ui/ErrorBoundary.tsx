// The framework's error hook: an error thrown while rendering goes to the page's error handling
// with the context "preact:" and the framework's information text; the broken part is left out.
import {Component, type ComponentChildren} from 'preact';
import {reportError} from '../shell/errors';

export class ErrorBoundary extends Component<{children?: ComponentChildren}, {failed: boolean}> {
  state = {failed: false};
  componentDidCatch(error: unknown, info: {componentStack?: string} | undefined): void {
    const text = (info?.componentStack ?? '').trim().split('\n')[0] ?? '';
    reportError(error, `preact:${text === '' ? ' render' : ' ' + text}`);
    this.setState({failed: true});
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}
