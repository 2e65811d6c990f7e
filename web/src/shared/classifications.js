// Names of the classification numbers that exhibitions carry. The number is what is stored;
// 0 lists every classification.
import { t } from './i18n.js';

export const CLASSIFICATIONS = [
  { value: 1, label: t('class.1') },
  { value: 2, label: t('class.2') },
  { value: 3, label: t('class.3') },
  { value: 4, label: t('class.4') },
  { value: 5, label: t('class.5') },
  { value: 6, label: t('class.6') },
  { value: 7, label: t('class.7') },
];

export function classificationLabel(value) {
  return CLASSIFICATIONS.find((c) => c.value === Number(value))?.label ?? t('class.other', { value });
}
