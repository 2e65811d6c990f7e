// Like, flower and applause buttons that show the counter the route answers.
import { h } from '../../shared/dom.js';
import { icon } from '../../shared/icons.js';
import { formatCount } from '../../shared/format.js';
import { t } from '../../shared/i18n.js';

const KINDS = [
  { kind: 'like', label: t('reaction.like'), key: 'likes' },
  { kind: 'flower', label: t('reaction.flower'), key: 'flowers' },
  { kind: 'applause', label: t('reaction.applause'), key: 'applauses' },
];

/**
 * record: { likes, flowers, applauses }; send(kind) -> Promise<new count>.
 * onCounted(kind, count) is told after each success; onError(err) after a failure.
 */
export function reactionButtons(record, send, { what, onCounted, onError, compact = false } = {}) {
  const counts = { likes: record.likes, flowers: record.flowers, applauses: record.applauses };
  const buttons = {};
  const group = h('div', { class: `reactions${compact ? ' compact' : ''}`, role: 'group', 'aria-label': what ? t('reaction.groupFor', { what }) : t('reaction.group') });
  for (const { kind, label, key } of KINDS) {
    const value = h('span', { class: 'count', text: formatCount(counts[key]) });
    // Named by its words and its count, both in its content: the visible count is part of the
    // name, and on compact buttons the words are there for screen readers only.
    const btn = h('button', { type: 'button', class: `reaction reaction-${kind}`, title: label },
      icon(kind), h('span', { class: compact ? 'reaction-label visually-hidden' : 'reaction-label', text: label }), ' ', value);
    btn.addEventListener('click', async () => {
      if (btn.disabled) return;
      btn.disabled = true;
      try {
        const count = await send(kind);
        counts[key] = count;
        value.textContent = formatCount(count);
        btn.classList.remove('pop');
        void btn.offsetWidth;
        btn.classList.add('pop');
        onCounted?.(kind, count);
      } catch (err) {
        onError?.(err);
      } finally {
        btn.disabled = false;
      }
    });
    buttons[kind] = btn;
    group.appendChild(btn);
  }
  return {
    element: group,
    /** Shows a count raised elsewhere (an exhibit's reaction also raises its exhibition's). */
    bump(kind) {
      const { key } = KINDS.find((k) => k.kind === kind);
      counts[key] = (Number(counts[key]) || 0) + 1;
      buttons[kind].querySelector('.count').textContent = formatCount(counts[key]);
    },
  };
}
